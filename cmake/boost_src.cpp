// Asio's and Beast's compiled parts, once for the whole build (see
// velk_boost_src in CMakeLists.txt).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
