#pragma once
// The steps of the legacy path's main routine that decide something.
#include <stdint.h>

struct boot_params;

// MEM_ENCRYPT_FLAG when the word "mem_encrypt=on" comes after the last
// "mem_encrypt=off" (or alone); otherwise the loader's bit stays.
void mem_encrypt_request_apply(boot_params* bp);
// The VGA console from screen_info: the monochrome or colour text memory and
// CRT port, the screen size; none inside an SEV-ES guest.
void vga_console_configure(const boot_params* bp);
// The placement the kernel proper gets, checked; fatal when it cannot run
// there. heap: the run-time address of the early heap.
void placement_check(uint64_t output, uint64_t virt, uint64_t needed, uint64_t heap);
