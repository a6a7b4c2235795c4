/*
 * Each thunk call is appended to the shared state before the test's firmware callback sees that
 * recorded entry; with no callback set, the status is 0.
 */
#include "fake_thunk.h"

#include "firmware_call.h"

namespace fake_thunk {

State& state()
{
    static State s;
    return s;
}

void reset()
{
    state() = State{};
}

}  // namespace fake_thunk

extern "C" uint32_t mixed_mode_thunk(uint32_t function, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                                     uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7)
{
    auto& s = fake_thunk::state();
    s.calls.push_back({function, {a0, a1, a2, a3, a4, a5, a6, a7}});
    return s.firmware ? s.firmware(s.calls.back()) : 0;
}
