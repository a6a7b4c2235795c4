#include "boot_params_clean.h"

#include <bootproto/boot_params.h>

#include "early.h"

const preserved_field boot_params_preserved_fields[BOOT_PARAMS_PRESERVED_FIELDS] = {
    {0x000, 0x40},   // screen_info
    {0x040, 0x14},   // apm_bios_info
    {0x058, 8},      // tboot_addr
    {0x060, 0x10},   // ist_info
    {0x080, 0x10},   // hd0_info
    {0x090, 0x10},   // hd1_info
    {0x0A0, 0x10},   // sys_desc_table
    {0x0B0, 0x10},   // olpc_ofw_header
    {0x1C0, 0x20},   // efi_info
    {0x1E0, 4},      // alt_mem_k
    {0x1E4, 4},      // scratch
    {0x1E8, 1},      // e820_entries
    {0x1E9, 1},      // eddbuf_entries
    {0x1EA, 1},      // edd_mbr_sig_buf_entries
    {0x290, 0x40},   // edd_mbr_sig_buffer
    {0x1EC, 1},      // secure_boot
    {0x1F1, 0x7B},   // hdr
    {0x2D0, 0xA00},  // e820_table
    {0xD00, 0x1EC},  // eddbuf
    {0x13C, 4},      // cc_blob_address
};

namespace {

OVLAN_EARLY bool preserved(uint32_t offset)
{
    for (const preserved_field& f : boot_params_preserved_fields)
        if (offset - f.offset < f.length)
            return true;
    return false;
}

}  // namespace

// The same result as copying the preserved fields into a cleared page and the
// page back over the block, without the page.
OVLAN_EARLY void boot_params_sentinel_clean(boot_params* bp)
{
    if (!bp->sentinel)
        return;
    auto* bytes = reinterpret_cast<uint8_t*>(bp);
    for (uint32_t offset = 0; offset < sizeof(boot_params); offset++)
        if (!preserved(offset))
            bytes[offset] = 0;
}
