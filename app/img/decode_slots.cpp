/*
 * Caps concurrent decodes with one process-wide semaphore, taken on construction and given back on
 * destruction.
 */
#include "app/img/decode_slots.hpp"

#include <atomic>
#include <semaphore>

namespace img {
namespace {

std::counting_semaphore<kDecodeSlots>& Slots() {
    static std::counting_semaphore<kDecodeSlots> slots(kDecodeSlots);
    return slots;
}

std::atomic<std::ptrdiff_t> waiting{0};

}  // namespace

DecodeSlot::DecodeSlot() {
    if (Slots().try_acquire()) return;
    // Counted only after the immediate try fails, so a thread that finds a free slot never shows.
    ++waiting;
    Slots().acquire();
    --waiting;
}

DecodeSlot::~DecodeSlot() { Slots().release(); }

std::ptrdiff_t DecodeSlot::Waiting() { return waiting.load(); }

}  // namespace img
