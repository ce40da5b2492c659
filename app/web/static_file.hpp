#pragma once
// Sends one file as a static file: the whole content or one byte range,
// Last-Modified and If-Modified-Since, the content type from the extension or
// else from the first bytes. The file is streamed, never read whole.
#include <string>

#include "app/web/context.hpp"

namespace web {

void SendStaticFile(Context& context, const std::string& path);

// "image/png" for PNG bytes, "image/jpeg" for JPEG bytes, and so on.
std::string SniffContentType(std::string_view head);

}  // namespace web
