#include "app/img/decode_slots.hpp"

#include <semaphore>

namespace img {
namespace {

std::counting_semaphore<kDecodeSlots>& Slots() {
    static std::counting_semaphore<kDecodeSlots> slots(kDecodeSlots);
    return slots;
}

}  // namespace

DecodeSlot::DecodeSlot() { Slots().acquire(); }

DecodeSlot::~DecodeSlot() { Slots().release(); }

}  // namespace img
