// Feeds arbitrary bodies to the decoding of the task routes' requests: the
// only way out besides a list is the failure that answers 500.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/util/failure.hpp"
#include "app/web/request_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(bytes), size);
    try {
        (void)web::DecodePathList(body);
    } catch (const util::Failure&) {}
    try {
        (void)web::DecodeIDList(body);
    } catch (const util::Failure&) {}
    (void)web::IsJsonContentType(body);
    return 0;
}
