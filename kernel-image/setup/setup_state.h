#pragma once
// The setup program's own boot_params block and where things lie in the
// setup segment (offsets from the boot sector, which are file offsets).
#include <bootproto/boot_params.h>

inline constexpr uint16_t SETUP_END = 0x5A00;            // end of the zero-initialised data, start of the heap
inline constexpr uint16_t SETUP_STACK_RESERVE = 0x400;   // the heap ends at least this far below the stack
inline constexpr uint32_t SETUP_SIGNATURE = 0x5A5AAA55;
inline constexpr uint16_t SETUP_BOOT_PARAMS_AT = 0x47B0;

// For variables that the layout puts below the boot_params block, where the
// zero-initialised data has 0x130 bytes before it.
#define SETUP_LOW_DATA __attribute__((section(".bss.setup_low")))

// What the program fills and hands to the 32-bit entry (at 0x47B0).
extern boot_params setup_boot_params;

extern "C" {
// The setup header as the loader left it in the loaded image (0x1F1, header.S).
extern struct setup_header loaded_setup_header;
// The last word of the initialised data (0x4678), written by the build.
extern volatile uint32_t setup_signature;
}

inline const setup_header& setup_hdr()
{
    return setup_boot_params.hdr;
}
