#include "firmware_call.h"

// 32-bit firmware is not supported yet: nothing clears firmware_64bit, and a
// call that got here anyway fails as unsupported instead of running.
extern "C" uint32_t mixed_mode_thunk(uint32_t function, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                                     uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7)
{
    (void)function, (void)a0, (void)a1, (void)a2, (void)a3, (void)a4, (void)a5, (void)a6, (void)a7;
    return 0x80000003;  // EFI_UNSUPPORTED in its 32-bit form
}
