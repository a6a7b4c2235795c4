#pragma once
// The #VC handlers of SEV-ES and SEV-SNP guests (vector 29). Encrypted guests
// are not supported yet: a #VC, which no plain guest raises, stops the boot.
#include <stdint.h>

struct exception_frame;

extern "C" {
// Before the image moves, without a GHCB page: early code (early.h).
void vc_handler_stage1(exception_frame* frame, uint64_t error_code);
void vc_handler_stage2(exception_frame* frame, uint64_t error_code);
}
