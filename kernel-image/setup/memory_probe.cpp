/*
 * Collects the machine's memory layout through three INT 15h calls and stores each answer in its
 * own part of setup_boot_params. The probes share no results: an E801 call that fails leaves
 * alt_mem_k alone, and the 88h call still follows.
 */
#include "memory_probe.h"

#include "bios_regs.h"
#include "machine.h"
#include "setup_state.h"

namespace {

constexpr uint32_t SMAP = 0x534D4150;  // "SMAP"

SETUP_LOW_DATA e820_record e820_buffer;

void probe_e820()
{
    bios_regs in, out;
    regs_init(&in);
    in.ax = 0xE820;
    in.cx = sizeof(e820_record);
    in.edx = SMAP;
    in.di = rm::offset_of(&e820_buffer);
    uint8_t count = 0;
    do {
        bios_int_call(0x15, &in, &out);
        // EBX tells the BIOS where to go on in its list, so it is carried into the next call; 0
        // ends the loop.
        in.ebx = out.ebx;  // the continuation value
        if (out.eflags & EFLAGS_CF)
            break;
        // A BIOS that stops saying "SMAP" has said nothing reliable.
        if (out.eax != SMAP) {
            count = 0;
            break;
        }
        setup_boot_params.e820_table[count++] = e820_buffer;
    } while (in.ebx != 0 && count < E820_TABLE_MAX_ENTRIES);
    setup_boot_params.e820_entries = count;
}

void probe_e801()
{
    bios_regs r;
    regs_init(&r);
    r.ax = 0xE801;
    bios_int_call(0x15, &r, &r);
    if (r.eflags & EFLAGS_CF)
        return;
    uint16_t below_16m = r.ax, above_16m = r.bx;  // KiB from 1 MiB, 64 KiB blocks from 16 MiB
    if (r.cx || r.dx) {
        below_16m = r.cx;
        above_16m = r.dx;
    }
    if (below_16m > 0x3C00)
        return;
    // 0x3C00 KiB fills 1 MiB to 16 MiB with no hole, so the upper blocks can be added: 0x10 blocks
    // give 0x3C00 + 0x400 = 0x4000 KiB. A lower value stands alone.
    setup_boot_params.alt_mem_k =
        below_16m == 0x3C00 ? 0x3C00u + (uint32_t{above_16m} << 6) : uint32_t{below_16m};
}

void probe_88()
{
    bios_regs r;
    regs_init(&r);
    r.ah = 0x88;
    bios_int_call(0x15, &r, &r);
    setup_boot_params.screen_info.ext_mem_k = r.ax;
}

}  // namespace

void memory_map_probe()
{
    probe_e820();
    probe_e801();
    probe_88();
}
