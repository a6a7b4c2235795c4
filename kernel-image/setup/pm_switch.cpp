#include <stdint.h>

#include "pm_switch.h"

#include "a20.h"
#include "console.h"
#include "machine.h"
#include "port_io.h"
#include "setup_state.h"

alignas(16) const uint64_t setup_gdt[5] = {
    0,
    0,
    0x00CF9B000000FFFF,  // 0x10: code, base 0, 4 GiB, 32-bit
    0x00CF93000000FFFF,  // 0x18: data, base 0, 4 GiB, 32-bit
    0x0000890010000067,  // 0x20: TSS, base 0x1000, limit 0x67
};

namespace {

uint32_t linear(const void* object)
{
    return uint32_t{rm::data_segment()} * 16 + rm::offset_of(object);
}

}  // namespace

void enter_protected_mode()
{
    const setup_header& hdr = setup_boot_params.hdr;
    if (hdr.realmode_swtch) {
        rm::call_realmode_hook(hdr.realmode_swtch);
    } else {
        rm::interrupts_off();
        outb(0x80, 0x70);  // NMI off
        io_delay();
    }
    if (gate_a20_on() != 0) {
        setup_puts("A20 gate not responding, unable to boot...\n");
        rm::halt_forever();
    }
    // Reset the coprocessor.
    outb(0, 0xF0);
    io_delay();
    outb(0, 0xF1);
    io_delay();
    // Mask every interrupt but the cascade.
    outb(0xFF, 0xA1);
    io_delay();
    outb(0xFB, 0x21);
    io_delay();
    rm::load_descriptor_tables(sizeof setup_gdt - 1, linear(setup_gdt));
    rm::pm_jump(hdr.code32_start, linear(&setup_boot_params));
}
