#pragma once
// The secret that a client off this machine's loopback must show: 32 random
// bytes, written as 64 hexadecimal digits, made on the first start and kept
// in the cache folder as "token" (0600) for later starts. A browser shows it
// as a cookie, which GET /?token=… sets; a script as "Authorization: Bearer".
// Made once at start-up and only read afterwards; comparisons take the same
// time whatever the candidate holds.
#include <string>
#include <string_view>

#include "app/util/private_files.hpp"
#include "app/util/result.hpp"

namespace web {

class AccessToken {
public:
    // The token's file name in the cache folder, and the cookie's name.
    static constexpr const char* kFileName = "token";
    static constexpr const char* kCookieName = "velk_token";

    // Reads the token kept in the cache folder, or makes one and keeps it
    // there. A token file that is not a regular file of ours with mode 0600,
    // or does not hold a token, is refused: it may not be ours to trust.
    static util::Result<AccessToken> LoadOrMake(const util::PrivateFolder& cache);
    // A token with this text (tests).
    explicit AccessToken(std::string text) : text_(std::move(text)) {}

    const std::string& Text() const { return text_; }
    bool Matches(std::string_view candidate) const;

private:
    std::string text_;
};

// The candidate a request's headers carry: "Authorization: Bearer …" first,
// else the cookie named kCookieName; empty when neither is there.
std::string PresentedToken(std::string_view authorization, std::string_view cookies);

}  // namespace web
