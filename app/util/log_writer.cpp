/*
 * Delivers finished log lines to descriptors and opens the private log file. FanOutWriter hands
 * the same coloured line to its destinations, and each FdWriter strips it or not by its own
 * setting, so a terminal can show colour while the file stays plain.
 */
#include "app/util/log_writer.hpp"

#include "app/util/private_files.hpp"
#include "app/util/sys.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace util {

bool ColourFor(int fd) {
    const char* noColour = std::getenv("NO_COLOR");
    // Any non-empty value counts, so NO_COLOR=0 turns colour off too.
    if (noColour != nullptr && *noColour != '\0') return false;
    return ::isatty(fd) == 1;
}

std::string WithoutColour(std::string_view text) {
    std::string plain;
    plain.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t escape = text.find('\x1b', at);
        if (escape == std::string_view::npos) break;
        plain.append(text.substr(at, escape - at));
        std::size_t end = escape + 1;
        if (end < text.size() && text[end] == '[') {
            ++end;
            while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) ++end;
        }
        // ESC[31m is dropped whole, while ESC[2K stops at the K and is kept. The test for '['
        // rules out a bare ESC followed by m.
        if (end < text.size() && text[end] == 'm' && text[escape + 1] == '[') {
            at = end + 1;  // a colour sequence: dropped
        } else {
            plain += text[escape];  // anything else stays as it is
            at = escape + 1;
        }
    }
    plain.append(text.substr(std::min(at, text.size())));
    return plain;
}

bool FdWriter::Write(std::string_view line) {
    if (colour_) return WriteAll(fd_, line);
    return WriteAll(fd_, WithoutColour(line));
}

bool FanOutWriter::Write(std::string_view line) {
    for (const auto& destination : destinations_) {
        // Destinations before the failing one already have the line.
        if (!destination->Write(line)) return false;
    }
    return true;
}

Result<Fd> OpenLogFile(const std::string& folder) {
    const Result<PrivateFolder> opened = OpenPrivateFolder(folder);
    if (!opened) return opened.Error();
    return OpenPrivateFile(*opened, kLogFileName, O_WRONLY | O_CREAT | O_APPEND, LooseFile::Tighten);
}

}  // namespace util
