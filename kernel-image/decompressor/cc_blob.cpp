/*
 * Finds the confidential-computing block and takes from it what an SEV-SNP guest needs.
 * cc_blob_find yields an address or 0, and cc_blob_take dereferences that address at once, so it
 * must be given a nonzero one. Taking the block installs the CPUID table first and only then
 * probes the privilege level, because the SVSM step edits the installed table. A failed check ends
 * in sev_terminate with a reason code.
 */
#include "cc_blob.h"

#include <bootproto/boot_params.h>
#include <efi/guids.h>

#include "early.h"
#include "efi_tables.h"
#include "ghcb_msr.h"
#include "ghcb_page.h"
#include "hw.h"
#include "memory_ops.h"
#include "../shared/setup_data_list.h"
#include "snp_cpuid.h"
#include "snp_pages.h"

namespace {

// RMPADJUST attributes: target VMPL 1, no permissions. Only VMPL0 may lower
// another level's permissions.
constexpr uint64_t RMPADJUST_VMPL1_NONE = 1;
constexpr uint32_t CPUID_TABLE_MIN_BYTES = 4096;
constexpr uint32_t CPUID_MEM_ENCRYPT = 0x8000001F;
constexpr uint32_t MEM_ENCRYPT_SVSM_PRESENT = 1u << 28;

// A result of 0, as without an EFI environment or a locatable configuration table, sends
// cc_blob_find on to the setup data.
OVLAN_EARLY uint64_t cc_blob_from_efi(const boot_params* bp)
{
    if (efi_env_type(bp) == EFI_ENV_NONE)
        return 0;
    uint64_t table;
    uint32_t count;
    if (efi_config_table_locate(bp, &table, &count) != 0)
        return 0;
    return efi_vendor_table_find(bp, table, count, CC_BLOB_TABLE_GUID);
}

OVLAN_EARLY uint64_t cc_blob_from_setup_data(const boot_params* bp)
{
    uint64_t found = 0;
    bool seen = false;
    setup_data_walk(bp, [&](const setup_data* record) {
        // The record's data begin with the block's 32-bit address.
        if (seen || record->type != SETUP_CC_BLOB)
            return;
        // The first matching record decides, even one too short to hold an address: found then
        // stays 0 and later records are ignored.
        seen = true;
        if (record->len >= sizeof(uint32_t)) {
            uint32_t address;
            // Copied bytewise because the data after the record header need not be aligned; the
            // 32-bit address is then widened.
            OVLAN_LIBC(memmove)(&address, reinterpret_cast<const uint8_t*>(record) + sizeof *record, sizeof address);
            found = address;
        }
    });
    return found;
}

// Does no bounds check of its own; svsm_discover checks the page's address and length before the
// first call.
template <class T> OVLAN_EARLY T secrets_field(uint64_t secrets, size_t offset)
{
    T value;
    OVLAN_LIBC(memmove)(&value, reinterpret_cast<const uint8_t*>(secrets) + offset, sizeof value);
    return value;
}

// Below VMPL0 the guest validates pages through the SVSM that the secrets
// page names.
OVLAN_EARLY void svsm_discover(const cc_blob_info* blob)
{
    if (!blob->secrets_phys || blob->secrets_len != SNP_SECRETS_PAGE_BYTES)
        sev_terminate(TERM_SET_BOOT, TERM_SECRETS_PAGE);
    if (!secrets_field<uint64_t>(blob->secrets_phys, SNP_SECRETS_SVSM_SIZE))
        sev_terminate(TERM_SET_BOOT, TERM_NO_SVSM);
    uint8_t vmpl = secrets_field<uint8_t>(blob->secrets_phys, SNP_SECRETS_SVSM_VMPL);
    // This function runs only after RMPADJUST has failed, so a page that claims VMPL 0 contradicts
    // the processor.
    if (!vmpl)
        sev_terminate(TERM_SET_BOOT, TERM_SVSM_VMPL0);
    snp_vmpl = vmpl;
    uint64_t caa = secrets_field<uint64_t>(blob->secrets_phys, SNP_SECRETS_SVSM_CAA);
    // The area must start on a 4 KiB boundary: 0x7F010 leaves 0x010 under the mask and ends the
    // guest.
    if (caa & 0xFFF)
        sev_terminate(TERM_SET_BOOT, TERM_SVSM_CAA);
    svsm_caa = caa;
    // Marks the SVSM as present in the installed copy of the table, so later lookups there see it;
    // the firmware's own table stays unchanged.
    for (uint32_t i = 0; i < snp_cpuid_table.count; i++) {
        if (snp_cpuid_table.entries[i].function == CPUID_MEM_ENCRYPT)
            snp_cpuid_table.entries[i].eax |= MEM_ENCRYPT_SVSM_PRESENT;
    }
}

}  // namespace

OVLAN_EARLY uint64_t cc_blob_find(const boot_params* bp)
{
    uint64_t blob = cc_blob_from_efi(bp);
    return blob ? blob : cc_blob_from_setup_data(bp);
}

OVLAN_EARLY void cc_blob_take(uint64_t address)
{
    auto* blob = reinterpret_cast<const cc_blob_info*>(address);
    if (blob->magic != CC_BLOB_MAGIC)
        sev_terminate(TERM_SET_GENERAL, TERM_GENERAL_SNP_UNUSABLE);
    if (!blob->cpuid_phys || blob->cpuid_len < CPUID_TABLE_MIN_BYTES)
        sev_terminate(TERM_SET_BOOT, TERM_CPUID_TABLE);
    auto* table = reinterpret_cast<const snp_cpuid_info*>(blob->cpuid_phys);
    // The count is bounded before the table is installed, since loops over the entries rely on it.
    if (table->count < 1 || table->count > SNP_CPUID_ENTRIES_MAX)
        sev_terminate(TERM_SET_BOOT, TERM_CPUID_TABLE);
    snp_cpuid_table_install(table);
    // Used as a probe: the instruction succeeds only at VMPL0, so a nonzero result means a less
    // privileged level, where an SVSM is required.
    if (hw::rmpadjust(ghcb_page_address(), RMPADJUST_VMPL1_NONE) != 0)
        svsm_discover(blob);
}
