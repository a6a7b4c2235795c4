/*
 * Lifts firmware memory protection from a range so that code placed there can run.
 * memory_range_protect widens the range to whole pages and takes one of two routes. With the
 * memory-attribute protocol the pages become read-only and executable, and a failure is returned.
 * Otherwise, with the DXE services table, the two protections are removed descriptor by descriptor
 * and the caller sees success whatever happens; with neither, nothing is changed and the result is
 * also success.
 */
#include "protection.h"

#include <efi/protocols/dxe_services.h>
#include <efi/protocols/memory_attribute.h>

#include "efi32.h"
#include "firmware.h"
#include "print.h"

namespace {

constexpr uint64_t PAGE_MASK = EFI_PAGE_SIZE - 1;

EFI_STATUS attributes_call(bool set, uint64_t start, uint64_t size, uint64_t attributes)
{
    void* p = memory_attribute_protocol;
    auto* protocol = static_cast<EFI_MEMORY_ATTRIBUTE_PROTOCOL*>(p);
    if (set)
        return fw::call(FW_FN(p, EFI_MEMORY_ATTRIBUTE_PROTOCOL, EFI_MEMORY_ATTRIBUTE_PROTOCOL32, SetMemoryAttributes),
                        protocol, fw::wide(start), fw::wide(size), fw::wide(attributes));
    return fw::call(FW_FN(p, EFI_MEMORY_ATTRIBUTE_PROTOCOL, EFI_MEMORY_ATTRIBUTE_PROTOCOL32, ClearMemoryAttributes),
                    protocol, fw::wide(start), fw::wide(size), fw::wide(attributes));
}

// Read-only and executable, through the memory-attribute protocol.
EFI_STATUS protect_with_attributes(uint64_t start, uint64_t end)
{
    // Read-only is set first, so a no-execute range does not pass through a state that is both
    // writable and executable. If this call fails, no-execute is left as it was.
    EFI_STATUS status = attributes_call(true, start, end - start, EFI_MEMORY_RO);
    if (status != EFI_SUCCESS) {
        stub_print(STUB_WARNING "WARNING: Failed to set EFI_MEMORY_RO attribute\n");
        return status;
    }
    status = attributes_call(false, start, end - start, EFI_MEMORY_XP);
    if (status != EFI_SUCCESS) {
        stub_print(STUB_WARNING "WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
        return status;
    }
    return EFI_SUCCESS;
}

EFI_STATUS memory_space_descriptor(uint64_t address, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* d)
{
    return fw::call(FW_FN(dxe_services_table, EFI_DXE_SERVICES, EFI_DXE_SERVICES32, GetMemorySpaceDescriptor),
                    fw::wide(address), d);
}

EFI_STATUS memory_space_attributes_set(uint64_t start, uint64_t size, uint64_t attributes)
{
    return fw::call(FW_FN(dxe_services_table, EFI_DXE_SERVICES, EFI_DXE_SERVICES32, SetMemorySpaceAttributes),
                    fw::wide(start), fw::wide(size), fw::wide(attributes));
}

// Takes read-only and no-execute off the system memory of the page range,
// through the DXE services; problems are only printed.
void unprotect_with_dxe(uint64_t start, uint64_t end, uint64_t page_start, uint64_t page_end)
{
    // Each turn handles the descriptor that contains at and then moves to the first address behind
    // it.
    for (uint64_t at = start; at < end;) {
        // The 32-bit layout keeps every field read here at the same offset.
        EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
        if (memory_space_descriptor(at, &d) != EFI_SUCCESS)
            return;
        // A sum that wraps past the top of the address space comes out small and is caught by the
        // test below.
        uint64_t next = d.BaseAddress + d.Length;
        // A descriptor that does not lead past the address would hold the walk in place.
        if (d.Length == 0 || next <= at)
            return;
        bool system = d.GcdMemoryType == EfiGcdMemoryTypeSystemMemory ||
                      d.GcdMemoryType == EfiGcdMemoryTypeMoreReliable;
        if (system && (d.Attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP))) {
            // Only the part inside the page range is changed: a descriptor over [0, 0x200000) and
            // pages [0x100000, 0x180000) give [0x100000, 0x180000).
            uint64_t from = d.BaseAddress > page_start ? d.BaseAddress : page_start;
            uint64_t to = next < page_end ? next : page_end;
            // The new attributes are write-back alone, so neither read-only nor no-execute is
            // among them.
            EFI_STATUS status = memory_space_attributes_set(from, to - from, EFI_MEMORY_WB);
            // A failure ends the walk, and descriptors further up keep their protection.
            if (status != EFI_SUCCESS) {
                stub_print(STUB_WARNING "WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n",
                           static_cast<unsigned long>(from), static_cast<unsigned long>(to),
                           static_cast<unsigned long>(status));
                return;
            }
        }
        at = next;
    }
}

}  // namespace

EFI_STATUS memory_range_protect(uint64_t start, uint64_t size)
{
    uint64_t end = start + size;
    // With 4 KiB pages, start 0x1234 and size 0x1000 give end 0x2234, page_start 0x1000 and
    // page_end 0x3000.
    uint64_t page_start = start & ~PAGE_MASK;
    uint64_t page_end = (end + PAGE_MASK) & ~PAGE_MASK;
    if (memory_attribute_protocol)
        return protect_with_attributes(page_start, page_end);
    if (dxe_services_table)
        unprotect_with_dxe(start, end, page_start, page_end);
    return EFI_SUCCESS;
}
