#pragma once
// How a run of pngquant-mod ends when it does not succeed: pngquant's own exit
// codes, so that callers written for pngquant read ours the same way.
#include <optional>
#include <string>
#include <utility>

namespace pngquant_mod {

enum ExitCode : int {
    kSuccess = 0,
    kMissingArgument = 1,
    kReadError = 2,
    kInvalidArgument = 4,
    kNotOverwriting = 15,
    kCannotWrite = 16,
    kOutOfMemory = 17,
    kCannotDecode = 25,
    kQualityTooLow = 99,
    // libimagequant refused parameters that we checked: a fault of ours.
    kInternalError = 70,
};

struct Failure {
    ExitCode exitCode = kSuccess;
    // "what: why"; printed after the program's name.
    std::string message;

    explicit operator bool() const { return exitCode != kSuccess; }
};

// A value or the failure that prevented it.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Failure failure) : failure_(std::move(failure)) {}

    bool Ok() const { return value_.has_value(); }
    T& Value() { return *value_; }
    const T& Value() const { return *value_; }
    const Failure& Error() const { return failure_; }

private:
    std::optional<T> value_;
    Failure failure_;
};

}  // namespace pngquant_mod
