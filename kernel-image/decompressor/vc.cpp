/*
 * Halts the processor in either #VC handler; the frame and error code are not used.
 */
#include "vc.h"

#include "early.h"
#include "hw.h"

OVLAN_EARLY void vc_handler_stage1(exception_frame* frame, uint64_t error_code)
{
    (void)frame;
    (void)error_code;
    hw::halt_forever();
}

void vc_handler_stage2(exception_frame* frame, uint64_t error_code)
{
    (void)frame;
    (void)error_code;
    hw::halt_forever();
}
