#pragma once
// How many image decodes may run at once in the process. A decode may hold
// hundreds of megabytes (a progressive JPEG's coefficients, an interlaced
// PNG's pixels); thumbnails asked for in parallel and the checks of
// compressed files share these few slots, and the rest wait for one.
#include <cstddef>

namespace img {

inline constexpr std::ptrdiff_t kDecodeSlots = 2;

// Holds one decode slot for its lifetime, waiting for one if none is free.
class DecodeSlot {
public:
    DecodeSlot();
    ~DecodeSlot();
    DecodeSlot(const DecodeSlot&) = delete;
    DecodeSlot& operator=(const DecodeSlot&) = delete;

    // How many threads wait for a slot now: what a test waits on to see a
    // decode held back.
    static std::ptrdiff_t Waiting();
};

}  // namespace img
