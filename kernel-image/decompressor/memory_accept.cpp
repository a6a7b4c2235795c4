/*
 * Hands memory ranges to the TDX or the SEV-SNP accept routine and looks up the firmware's table
 * of unaccepted memory. TDX is tested first and once, with the answer kept in two globals.
 * Accepting returns no status, because a failure ends the boot.
 */
#include "memory_accept.h"

#include <efi/guids.h>

#include "boot_state.h"
#include "console.h"
#include "efi_tables.h"
#include "snp_pages.h"
#include "tdx.h"
#include "../shared/unaccepted_memory.h"

uint8_t tdx_tested;
uint8_t tdx_guest;

void accept_memory_range(uint64_t start, uint64_t end)
{
    // The latch is separate because a zero in tdx_guest alone could mean either untested or not
    // TDX.
    if (!tdx_tested) {
        tdx_guest = tdx_signature_present();
        tdx_tested = 1;
    }
    if (tdx_guest) {
        if (!tdx_accept_range(start, end))
            fatal_error_fmt("TDX: Failed to accept memory\n");
        return;
    }
    if (snp_detect()) {
        snp_accept_range(start, end);
        return;
    }
    fatal_error("Cannot accept memory: unknown platform\n");
}

bool unaccepted_table_init()
{
    const boot_params* bp = active_boot_params;
    if (efi_env_type(bp) == EFI_ENV_NONE)
        return false;
    uint64_t table;
    uint32_t count;
    if (efi_config_table_locate(bp, &table, &count) != 0) {
        warn_message("EFI config table not found.");
        return false;
    }
    uint64_t found = efi_vendor_table_find(bp, table, count, UNACCEPTED_TABLE_GUID);
    if (!found)
        return false;
    // The version is the table's first 32-bit word, and it is checked before the pointer is
    // published to other users.
    if (*reinterpret_cast<const uint32_t*>(found) != UNACCEPTED_TABLE_VERSION)
        fatal_error("Unknown version of unaccepted memory table\n");
    unaccepted_table = reinterpret_cast<unaccepted_memory_table*>(found);
    return true;
}
