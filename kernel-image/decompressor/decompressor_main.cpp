/*
 * Runs the legacy boot path in a fixed order: boot parameters first, then console, heap, placement
 * and unpacking. Each stage uses what earlier ones left behind, so the calls cannot be reordered
 * freely.
 */
#include "decompressor_main.h"

#include <bootproto/boot_params.h>

#include "../shared/unaccepted_memory.h"
#include "boot_params_clean.h"
#include "boot_state.h"
#include "build_constants.h"
#include "console.h"
#include "early_heap.h"
#include "extract.h"
#include "idt.h"
#include "kaslr_placement.h"
#include "main_steps.h"
#include "memory_accept.h"
#include "port_io.h"
#include "rsdp.h"
#include "tdx.h"

uint64_t decompressor_main(boot_params* bp, uint64_t output)
{
    bp->hdr.loadflags &= ~KASLR_FLAG;
    active_boot_params = bp;
    uint64_t virt = KERNEL_LINK_PHYS;

    boot_params_sentinel_clean(bp);
    mem_encrypt_request_apply(bp);
    vga_console_configure(bp);
    port_io_table_fill();
    tdx_detect();
    console_setup();
    bp->acpi_rsdp_addr = rsdp_find();

    // Must precede placement_check, which is given early_heap.start; that is 0 until the heap is
    // set up.
    early_heap_init();
    uint64_t needed = kernel_buffer_size();
    kaslr_choose_location(reinterpret_cast<uint64_t>(payload_start), &output, needed, &virt);
    placement_check(output, virt, needed, early_heap.start);
    // Where an unaccepted-memory table exists, the output range has to be accepted before
    // unpack_kernel writes to it.
    if (unaccepted_table_init())
        unaccepted_range_accept(output, needed);

    uint64_t entry = unpack_kernel(output, virt, fatal_error);
    // Printed while the interrupt table still stands: console output may
    // raise an exception in an encrypted guest.
    if (early_nmi_count) {
        console_write("Spurious early NMIs ignored: ");
        console_write_dec(early_nmi_count);
        console_write("\n");
    }
    exception_cleanup();
    return output + entry;
}
