// The real-mode setup program's main sequence: ask the BIOS what only it
// knows, then switch to protected mode and enter code32_start.
#include "setup_main.h"

#include "bios_regs.h"
#include "console.h"
#include "cpu_check.h"
#include "disk_probe.h"
#include "format.h"
#include "heap.h"
#include "machine.h"
#include "memory_probe.h"
#include "options.h"
#include "pm_switch.h"
#include "port_io.h"
#include "setup_state.h"
#include "video.h"

namespace {

constexpr uint16_t OLD_CMDLINE_MAGIC_AT = 0x20, OLD_CMDLINE_OFFSET_AT = 0x22;
constexpr uint16_t OLD_CMDLINE_MAGIC = 0xA33F;
constexpr uint16_t OLD_CMDLINE_HIGH_SEGMENT = 0x9000;
constexpr uint32_t IST_SIGNATURE = 0x47534943;  // "GSIC"

// The command-line protocol before cmd_line_ptr: a magic word and an offset
// at 0x20 of the segment.
void old_protocol_cmdline()
{
    setup_header& hdr = setup_boot_params.hdr;
    uint16_t seg = rm::data_segment();
    if (hdr.cmd_line_ptr != 0 || rm::far_read16(seg, OLD_CMDLINE_MAGIC_AT) != OLD_CMDLINE_MAGIC)
        return;
    uint16_t offset = rm::far_read16(seg, OLD_CMDLINE_OFFSET_AT);
    if (offset >= hdr.setup_move_size)
        seg = OLD_CMDLINE_HIGH_SEGMENT;
    hdr.cmd_line_ptr = uint32_t{seg} * 16 + offset;
}

void keyboard_setup()
{
    bios_regs r;
    regs_init(&r);
    r.ah = 0x02;  // shift flags
    bios_int_call(0x16, &r, &r);
    setup_boot_params.kbd_status = r.al;

    regs_init(&r);
    r.ax = 0x0305;  // fastest repeat rate, shortest delay (BX = 0)
    bios_int_call(0x16, &r, nullptr);
}

void query_ist()
{
    if (setup_cpu.level <= 5)
        return;
    bios_regs r;
    regs_init(&r);
    r.ax = 0xE980;
    r.edx = IST_SIGNATURE;
    bios_int_call(0x15, &r, &r);
    setup_boot_params.ist_info[0] = r.eax;
    setup_boot_params.ist_info[1] = r.ebx;
    setup_boot_params.ist_info[2] = r.ecx;
    setup_boot_params.ist_info[3] = r.edx;
}

// Tells the BIOS that the processor will run in long mode.
void announce_long_mode()
{
    bios_regs r;
    regs_init(&r);
    r.ax = 0xEC00;
    r.bx = 2;
    bios_int_call(0x15, &r, nullptr);
}

}  // namespace

void setup_start()
{
    if (setup_signature != SETUP_SIGNATURE) {
        // The zero-initialised data is not cleared yet: no serial port may show.
        setup_serial_port = 0;
        setup_puts("\aNo setup signature found...\n");
        rm::halt_forever();
    }
    rm::clear_zero_data();
    setup_main();
}

void setup_main()
{
    port_ops_init();
    setup_boot_params.hdr = loaded_setup_header;
    old_protocol_cmdline();
    serial_console_from_cmdline();
    if (flag_position("debug"))
        setup_puts("early console in setup code\n");

    const setup_header& hdr = setup_boot_params.hdr;
    if (!(hdr.loadflags & CAN_USE_HEAP))
        setup_puts("WARNING: Ancient bootloader, some functionality may be limited!\n");
    setup_heap.end = heap_end_for(hdr.loadflags, hdr.heap_end_ptr, rm::stack_pointer());

    if (cpu_check_or_report() != 0) {
        setup_puts("Unable to boot - please use a kernel appropriate for your CPU.\n");
        rm::halt_forever();
    }
    announce_long_mode();
    memory_map_probe();
    keyboard_setup();
    query_ist();
    disk_edd_probe();
    video_setup();
    enter_protected_mode();
}
