/*
 * Three independent boot steps: one turns the command line's memory-encryption words into a header
 * flag, one sets up the VGA text console from the loader's screen data, and one checks where the
 * kernel proper will go. The first two leave their results in the boot parameters and the console
 * globals. The console step reads guest_sev_status, so that must be settled before it runs.
 */
#include "main_steps.h"

#include <bootproto/boot_params.h>

#include "cmdline.h"
#include "console.h"
#include "extract.h"
#include "sev.h"

namespace {

constexpr uint8_t VIDEO_MODE_MONOCHROME = 7;
constexpr uint64_t VGA_MONOCHROME_MEMORY = 0xB0000;
constexpr uint16_t VGA_MONOCHROME_CRT = 0x3B4;
constexpr uint64_t VGA_COLOUR_MEMORY = 0xB8000;
constexpr uint16_t VGA_COLOUR_CRT = 0x3D4;
// The kernel proper's placement must stay addressable by the identity map
// (four levels) and inside the 1 GiB kernel mapping area.
constexpr uint64_t HEAP_ADDRESS_LIMIT = 1ull << 46;
constexpr uint64_t KERNEL_MAPPING_AREA = 0x40000000;

}  // namespace

void mem_encrypt_request_apply(boot_params* bp)
{
    int on = cmdline_option_flag("mem_encrypt=on");
    int off = cmdline_option_flag("mem_encrypt=off");
    if (on > off)
        bp->hdr.xloadflags |= MEM_ENCRYPT_FLAG;
}

void vga_console_configure(const boot_params* bp)
{
    const screen_info& screen = bp->screen_info;
    bool monochrome = screen.orig_video_mode == VIDEO_MODE_MONOCHROME;
    vga_memory = monochrome ? VGA_MONOCHROME_MEMORY : VGA_COLOUR_MEMORY;
    vga_crt_port = monochrome ? VGA_MONOCHROME_CRT : VGA_COLOUR_CRT;
    vga_lines = screen.orig_video_lines;
    vga_cols = screen.orig_video_cols;
    // Comes last because it overrides the size just copied from the screen data. In an SEV-ES
    // guest a VGA port access raises an exception that needs a handler.
    if (guest_sev_status & SEV_STATUS_ES)
        vga_lines = vga_cols = 0;
}

void placement_check(uint64_t output, uint64_t virt, uint64_t needed, uint64_t heap)
{
    if (output & (KERNEL_ALIGN - 1))
        fatal_error("Destination physical address inappropriately aligned");
    if (virt & (KERNEL_ALIGN - 1))
        fatal_error("Destination virtual address inappropriately aligned");
    if (heap >= HEAP_ADDRESS_LIMIT)
        fatal_error("Destination address too large");
    // The end is exclusive: virt 0x1000000 with needed 0x3F000000 gives exactly 0x40000000 and
    // passes, one byte more stops.
    if (virt + needed > KERNEL_MAPPING_AREA)
        fatal_error("Destination virtual address is beyond the kernel mapping area");
}
