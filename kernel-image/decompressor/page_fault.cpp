/*
 * Turns a page fault into either a new 2 MiB mapping or a final report. The handler reads CR2,
 * then rejects bad error bits, a GHCB address and a foreign CR3 in that order; since the report
 * never returns, the mapping at the end is reached only when all three checks pass.
 */
#include "page_fault.h"

#include "console.h"
#include "ghcb_page.h"
#include "hw.h"
#include "idt.h"
#include "identmap.h"
#include "image_layout.h"

namespace {

constexpr uint64_t MIB2 = 0x200000;
// A protection fault on a present page, a user access, a reserved bit.
constexpr uint64_t UNEXPECTED_ERROR_BITS = 0x1 | 0x4 | 0x8;

}  // namespace

void page_fault_report(const char* message, uint64_t error_code, uint64_t address, uint64_t rip)
{
    console_write(message);
    console_write("\nError Code: ");
    console_write_hex(error_code);
    console_write("\nCR2: 0x");
    console_write_hex(address);
    console_write("\nRIP relative to _head: 0x");
    console_write_hex(rip - image_address(_head));
    console_write("\n");
    fatal_error("Stopping.\n");
}

void page_fault_handler(exception_frame* frame, uint64_t error_code)
{
    uint64_t address = hw::read_cr2();
    // Tested on the exact address, before the rounding below discards the offset: 0x12345678
    // becomes 0x12200000, which may lie outside the GHCB page.
    bool on_ghcb = ghcb_page_contains(address);
    address &= ~(MIB2 - 1);
    if (error_code & UNEXPECTED_ERROR_BITS)
        page_fault_report("Unexpected page-fault:", error_code, address, frame->rip);
    if (on_ghcb)
        page_fault_report("Page-fault on GHCB page:", error_code, address, frame->rip);
    // Mapping into tables the processor does not use would fault again
    // forever.
    if ((hw::read_cr3() & physical_address_mask & ~uint64_t{0xFFF}) != identmap_top)
        page_fault_report("Unexpected page-fault:", error_code, address, frame->rip);
    identmap_add_range(address, address + MIB2);
}
