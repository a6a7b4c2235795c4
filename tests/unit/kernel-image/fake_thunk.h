#pragma once
// Fake of the 32-bit firmware thunk: records each call's function and argument
// slots exactly as the firmware-call rule narrowed them, lets the test play
// the 32-bit firmware's side (writes through the narrowed pointers, which the
// test keeps below 4 GiB) and returns a chosen 32-bit status.
#include <stdint.h>

#include <array>
#include <functional>
#include <vector>

namespace fake_thunk {

struct Call {
    uint32_t function;
    std::array<uint32_t, 8> slots;
};

struct State {
    std::vector<Call> calls;
    std::function<uint32_t(const Call&)> firmware;  // default: returns 0
};

State& state();
void reset();

}  // namespace fake_thunk
