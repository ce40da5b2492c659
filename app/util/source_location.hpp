#pragma once
// SourceLocation: the file and line of a call, taken as a default argument
// where the call stands. Clang 14 with libstdc++ 12 has no
// std::source_location, so the logging layer uses this one with either compiler.
namespace util {

struct SourceLocation {
    // Default arguments are evaluated at the caller: its file and line.
    static constexpr SourceLocation Current(const char* callerFile = __builtin_FILE(),
                                            unsigned callerLine = __builtin_LINE()) {
        return SourceLocation{callerFile, callerLine};
    }

    const char* file = "";
    unsigned line = 0;
};

}  // namespace util
