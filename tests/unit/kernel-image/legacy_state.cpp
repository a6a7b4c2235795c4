/*
 * Puts the legacy path's globals back to fixed values and gives tests a boot-parameter block and
 * the captured serial text. The reset also clears the active block and the fake's port log, so
 * build a LegacyBlock after it and read serial_output before the next one.
 */
#include "legacy_state.h"

#include "boot_state.h"
#include "console.h"
#include "fake_hw.h"
#include "identmap.h"
#include "idt.h"
#include "paging_levels.h"
#include "port_io.h"
#include "sev.h"

void legacy_state_reset()
{
    uart_base_port = 0;
    vga_memory = 0;
    vga_crt_port = 0;
    vga_cols = vga_lines = 0;
    port_io_table = {};
    paging_5level = 0;
    top_level_shift = 39;
    p4d_entries = 1;
    trampoline_page = 0;
    identmap_info = {};
    identmap_pages = {};
    identmap_top = 0;
    physical_address_mask = (1ull << 52) - 1;
    guest_sev_status = 0;
    encryption_mask = 0;
    early_nmi_count = 0;
    for (auto& gate : boot_idt)
        gate = {};
    active_boot_params = nullptr;
    fake_hw::reset();
}

std::string serial_output(uint16_t port)
{
    std::string out;
    for (auto [p, v] : fake_hw::state().port_writes)
        if (p == port)
            out.push_back(static_cast<char>(v));
    return out;
}

LegacyBlock::LegacyBlock()
{
    active_boot_params = &bp;
}

LegacyBlock::LegacyBlock(const std::string& line) : LegacyBlock()
{
    set_cmdline(line);
}

void LegacyBlock::set_cmdline(const std::string& line)
{
    cmdline = line;
    uint64_t address = reinterpret_cast<uint64_t>(cmdline.c_str());
    // The block stores the address of cmdline's own buffer, split into halves, so later changes to
    // cmdline must go through set_cmdline.
    bp.hdr.cmd_line_ptr = static_cast<uint32_t>(address);
    bp.ext_cmd_line_ptr = static_cast<uint32_t>(address >> 32);
}
