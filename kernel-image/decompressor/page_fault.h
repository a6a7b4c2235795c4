#pragma once
// The page-fault handler of the legacy path: a fault on a page that is not
// present maps its 2 MiB into the decompressor's map; any other stops the boot.
#include <stdint.h>

struct exception_frame;

extern "C" void page_fault_handler(exception_frame* frame, uint64_t error_code);
// The report: the message, the error code, the fault address (2 MiB-aligned)
// and the instruction's place relative to _head; then fatal_error.
[[noreturn]] void page_fault_report(const char* message, uint64_t error_code, uint64_t address, uint64_t rip);
