#pragma once
// Sends one file as a static file: the whole content or one byte range,
// Last-Modified and If-Modified-Since, the content type from the extension or
// else from the first bytes. The file is streamed, never read whole.
#include <string>

#include "app/util/fd.hpp"
#include "app/web/context.hpp"

namespace web {

// A reply made ready to send: the file opened and the head worked out, or
// the plain answer when the file cannot be sent. The open file keeps the
// content it had when it was opened, whatever is renamed over it later.
struct PreparedFile {
    util::Fd file;
    FileReply reply;
    // When file is not open: the plain status and body to answer with.
    unsigned refusal = 0;
    std::string refusalBody;
};

PreparedFile PrepareStaticFile(const Request& request, const std::string& path);
void SendPreparedFile(Context& context, const PreparedFile& prepared);

// "image/png" for PNG bytes, "image/jpeg" for JPEG bytes, and so on.
std::string SniffContentType(std::string_view head);

}  // namespace web
