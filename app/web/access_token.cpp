/*
 * Loads or creates the secret that requests must present, and checks candidates against it.
 * LoadOrMake opens the kept file; only when there is none does it draw random bytes, store them
 * and open the file again, so the value in use is always one read back from disk. PresentedToken
 * picks a candidate out of the request's headers without judging it; Matches gives the verdict.
 */
#include "app/web/access_token.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "app/util/sys.hpp"
#include "app/util/text.hpp"

namespace web {
namespace {

constexpr std::size_t kRandomBytes = 32;
constexpr std::size_t kTokenDigits = 2 * kRandomBytes;

// Lower case only, as RandomToken writes it: the same digits in capitals are refused.
bool IsToken(std::string_view text) {
    return text.size() == kTokenDigits && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

util::Result<std::string> RandomToken() {
    std::array<unsigned char, kRandomBytes> bytes{};
    std::size_t filled = 0;
    // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from
    // filled until all 32 are there.
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return util::Error::FromErrno("getrandom", "", errno);
        }
        filled += static_cast<std::size_t>(got);
    }
    std::string text;
    // The width of two keeps leading zeros: byte 5 becomes "05". Without it the text could fall
    // short of 64 digits.
    for (const unsigned char byte : bytes) text += fmt::format("{:02x}", byte);
    return text;
}

util::Result<std::string> ReadToken(const util::Fd& file, const std::string& path) {
    // Two bytes more than a token: one for the line feed KeepToken appends, one to notice a longer
    // file. With 64 digits and two line feeds all 66 bytes fill, one line feed is dropped, and the
    // remaining 65 characters are refused.
    std::array<char, kTokenDigits + 2> buffer{};
    std::size_t length = 0;
    for (;;) {
        const ssize_t got = ::read(file.Get(), buffer.data() + length, buffer.size() - length);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return util::Error::FromErrno("read", path, errno);
        if (got == 0) break;
        length += static_cast<std::size_t>(got);
        if (length == buffer.size()) break;
    }
    std::string_view text(buffer.data(), length);
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!IsToken(text)) {
        return util::Error(
            fmt::format("{}: does not hold a token (64 hexadecimal digits); remove it to have a new one made", path));
    }
    return std::string{text};
}

// Written beside its place and renamed there: a start that stops half way
// leaves no token rather than a broken one.
util::Error KeepToken(const util::PrivateFolder& cache, const std::string& text) {
    const std::string temporary = std::string{AccessToken::kFileName} + ".tmp";
    const std::string path = util::ShownPath(cache, AccessToken::kFileName);
    const util::Result<util::Fd> file = util::CreateFreshPrivateFile(cache, temporary);
    if (!file) return file.Error();
    util::Error error = util::sys::WriteAll(file->Get(), text + "\n", path);
    if (!error) error = util::sys::Fsync(file->Get(), path);
    // Linked, not renamed: a token that another start made meanwhile wins.
    if (!error && ::linkat(cache.fd.Get(), temporary.c_str(), cache.fd.Get(), AccessToken::kFileName, 0) != 0 &&
        errno != EEXIST) {
        error = util::Error::FromErrno("link", path, errno);
    }
    ::unlinkat(cache.fd.Get(), temporary.c_str(), 0);
    return error;
}

}  // namespace

util::Result<AccessToken> AccessToken::LoadOrMake(const util::PrivateFolder& cache) {
    const std::string path = util::ShownPath(cache, kFileName);
    util::Result<util::Fd> file = util::OpenPrivateFile(cache, kFileName, O_RDONLY, util::LooseFile::Refuse);
    // Only a missing file leads to a new token. Another failure to open is returned below, and the
    // existing file is left alone.
    if (!file && file.Error().Code() == std::errc::no_such_file_or_directory) {
        const util::Result<std::string> made = RandomToken();
        if (!made) return made.Error();
        if (util::Error error = KeepToken(cache, *made)) return error;
        // Opened again rather than using made: if another start linked its token first, KeepToken
        // reports success and that other token is the one to use.
        file = util::OpenPrivateFile(cache, kFileName, O_RDONLY, util::LooseFile::Refuse);
    }
    if (!file) return util::Error(fmt::format("access token: {}", file.Error().Text()), file.Error().Code());
    util::Result<std::string> text = ReadToken(*file, path);
    if (!text) return util::Error(fmt::format("access token: {}", text.Error().Text()));
    return AccessToken(std::move(text).Value());
}

bool AccessToken::Matches(std::string_view candidate) const {
    // Every byte is looked at whatever the others hold: how long the answer
    // takes tells nothing of how much of a guess was right.
    unsigned char difference = candidate.size() == text_.size() ? 0 : 1;
    // The loop runs over the kept text, so its length does not depend on the candidate. The size
    // comparison above is what rejects a candidate that begins with the whole token and goes on.
    for (std::size_t i = 0; i < text_.size(); ++i) {
        const char theirs = i < candidate.size() ? candidate[i] : '\0';
        difference |= static_cast<unsigned char>(theirs ^ text_[i]);
    }
    return difference == 0;
}

std::string PresentedToken(std::string_view authorization, std::string_view cookies) {
    constexpr std::string_view kBearer = "bearer ";
    // Another scheme, or nothing after "Bearer ", falls through to the cookies; a value of further
    // spaces alone gives an empty candidate instead.
    if (authorization.size() > kBearer.size() && util::AsciiLower(authorization.substr(0, kBearer.size())) == kBearer) {
        std::string_view token = authorization.substr(kBearer.size());
        while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
        while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
        return std::string{token};
    }
    const std::string_view name = AccessToken::kCookieName;
    while (!cookies.empty()) {
        const auto end = cookies.find(';');
        std::string_view pair = cookies.substr(0, end);
        cookies = end == std::string_view::npos ? std::string_view{} : cookies.substr(end + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        // The size check makes pair[name.size()] valid, and the '=' keeps a cookie whose name
        // merely starts the same, such as velk_token2, from matching. The first match wins.
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=') {
            return std::string{pair.substr(name.size() + 1)};
        }
    }
    return {};
}

}  // namespace web
