# Turns every file of a folder into a C++ source that holds their bytes, so
# that the service carries its web page inside the binary.
#   cmake -DSOURCE_DIR=<folder> -DOUTPUT=<file.cpp> -P embed_files.cmake
# Each file's SHA-256 goes with it: the page's ETags come from it.
file(GLOB names RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
list(SORT names)
set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS names)
  if(IS_DIRECTORY "${SOURCE_DIR}/${name}" OR name MATCHES "^\\.")
    continue()
  endif()
  if(NOT name MATCHES "^[A-Za-z0-9._-]+$")
    message(FATAL_ERROR "embed_files: ${name}: only letters, digits, '.', '_' and '-' in names")
  endif()
  file(READ "${SOURCE_DIR}/${name}" hex HEX)
  file(SHA256 "${SOURCE_DIR}/${name}" sha)
  file(SIZE "${SOURCE_DIR}/${name}" size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  # A zero-length array is not C++: every file gets one byte more, not counted.
  string(APPEND arrays "constexpr unsigned char kFile${index}[] = {\n${bytes}0x00};\n")
  string(APPEND entries "        {\"${name}\", {kFile${index}, ${size}}, \"${sha}\"},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(content "// Made by app/web/embed_files.cmake from the web folder: do not edit.
#include \"app/web/embedded_files.hpp\"

namespace web {
namespace {

${arrays}
}  // namespace

std::span<const EmbeddedFile> EmbeddedFiles() {
    static const EmbeddedFile files[] = {
${entries}        {\"\", {}, \"\"},
    };
    return std::span<const EmbeddedFile>(files).first(std::size(files) - 1);
}

}  // namespace web
")
# Rewritten only when it changes, so that an unchanged page compiles nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
