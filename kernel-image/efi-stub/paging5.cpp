#include "paging5.h"

#include "../decompressor/hw.h"
#include "../decompressor/memory_ops.h"
#include "../decompressor/paging_levels.h"
#include "firmware.h"
#include "helpers.h"
#include "owners.h"
#include "protection.h"

uint8_t* la57_toggle;

namespace {

constexpr uint64_t PAGE = 0x1000;
constexpr uint64_t BELOW_4G = 0xFFFFFFFF;
constexpr uint8_t NOP = 0x90;

}  // namespace

EFI_STATUS efi_setup_5level_paging(PagesOwner* trampoline)
{
    if (!firmware_64bit || !la57_supported())
        return EFI_SUCCESS;
    EFI_PHYSICAL_ADDRESS page = 0;
    EFI_STATUS status = pages_alloc_below(TRAMPOLINE_SIZE, &page, BELOW_4G);
    if (status != EFI_SUCCESS)
        return status;
    auto* code = reinterpret_cast<uint8_t*>(page);
    OVLAN_LIBC(memset)(code, NOP, PAGE);
    paging_toggle_install(code, page, PAGING_TOGGLE_CODE_SIZE);
    // Its code runs with paging off: a page the firmware keeps from being
    // executed cannot serve, and the start fails while it still can.
    status = memory_range_protect(page, PAGE);
    if (status != EFI_SUCCESS) {
        pages_free(TRAMPOLINE_SIZE, page);
        return status;
    }
    trampoline->own(page, TRAMPOLINE_SIZE);
    la57_toggle = code;
    return EFI_SUCCESS;
}

void paging_level_switch(const stub_options& options)
{
    bool have = hw::read_cr4() & CR4_LA57;
    bool want = !options.no5lvl;
    if (want == have || !la57_toggle)
        return;
    auto* table = reinterpret_cast<uint64_t*>(la57_toggle + PAGE);
    uint64_t current = paging_current_top();
    uint64_t top;
    if (!have) {
        paging_fill_5level_top(table, current);
        top = reinterpret_cast<uint64_t>(table);
    } else {
        top = paging_first_lower_table(current);
        // The toggle loads CR3 in 32-bit code.
        if (top > BELOW_4G) {
            OVLAN_LIBC(memmove)(table, reinterpret_cast<const void*>(top), PAGE);
            top = reinterpret_cast<uint64_t>(table);
        }
    }
    // Paging goes off on the way: no interrupt may come, and a PCID in use
    // would fault the switch.
    hw::interrupts_disable();
    hw::write_cr4(hw::read_cr4() & ~CR4_PCIDE);
    paging_toggle_run(reinterpret_cast<uint64_t>(la57_toggle), top);
}
