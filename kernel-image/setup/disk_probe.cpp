#include "disk_probe.h"

#include "bios_regs.h"
#include "format.h"
#include "heap.h"
#include "machine.h"
#include "options.h"
#include "setup_state.h"
#include "setup_string.h"

namespace {

constexpr uint8_t FIRST_DRIVE = 0x80;
constexpr unsigned DRIVES = EDD_MBR_SIGNATURES_MAX;
constexpr unsigned BYTES_PER_SECTOR_AT = 24;  // in the drive parameters of INT 13h AH=48h
constexpr uint16_t MBR_SIGNATURE_AT = 0x1B8, MBR_BOOT_FLAG_AT = 0x1FE;

void read_edd(uint8_t drive, edd_record* rec)
{
    bios_regs r;
    regs_init(&r);
    r.ah = 0x41;
    r.bx = 0x55AA;
    r.dl = drive;
    bios_int_call(0x13, &r, &r);
    if ((r.eflags & EFLAGS_CF) || r.bx != 0xAA55)
        return;
    rec->drive = drive;
    rec->edd_version = r.ah;
    rec->interface_bits = r.cx;

    // The next calls start from the registers as the check left them.
    rec->drive_params[0] = EDD_DRIVE_PARAMS_SIZE;
    rec->drive_params[1] = 0;
    r.ah = 0x48;
    r.si = rm::offset_of(rec->drive_params);
    r.ds = rm::data_segment();
    bios_int_call(0x13, &r, &r);

    r.ah = 0x08;
    r.es = 0;
    r.di = 0;
    bios_int_call(0x13, &r, &r);
    if (!(r.eflags & EFLAGS_CF)) {
        rec->legacy_cylinders = static_cast<uint16_t>(r.ch + ((r.cl & 0xC0) << 2));
        rec->legacy_heads = r.dh;
        rec->legacy_sectors = r.cl & 0x3F;
    }
}

// The sector buffer for the MBR read: setup_end rounded up, as a linear
// address, to the sector size. Its offset in the setup segment must leave the
// whole sector below the heap end, and the sector must not cross a 64 KiB
// boundary (the BIOS's DMA cannot); 0 when there is no such place.
uint16_t mbr_buffer(uint16_t sector_size)
{
    uint32_t base = uint32_t{rm::data_segment()} * 16;
    uint32_t at = (base + SETUP_END + sector_size - 1) / sector_size * sector_size;
    uint32_t offset = at - base;
    if (offset + sector_size > setup_heap.end)
        return 0;
    if ((at >> 16) != ((at + sector_size - 1) >> 16))
        return 0;
    return static_cast<uint16_t>(offset);
}

void read_mbr_signature(uint8_t drive, const edd_record& rec)
{
    uint16_t sector_size = 0;
    __builtin_memcpy(&sector_size, rec.drive_params + BYTES_PER_SECTOR_AT, 2);
    // The read fills a whole sector of the disk, and the signature and the
    // boot flag lie in the first 512 bytes: a smaller size (0 when EDD told
    // nothing) gets the room of 512 bytes.
    if (sector_size < 512)
        sector_size = 512;
    if (!(setup_boot_params.hdr.loadflags & CAN_USE_HEAP))
        return;
    uint16_t offset = mbr_buffer(sector_size);
    if (!offset)
        return;
    auto* sector = static_cast<uint8_t*>(rm::at_offset(offset));
    for (uint16_t i = 0; i < sector_size; i++)
        sector[i] = 0;
    bios_regs r;
    regs_init(&r);
    r.ax = 0x0201;  // read one sector
    r.cx = 0x0001;  // cylinder 0, sector 1
    r.dh = 0;
    r.dl = drive;
    r.bx = offset;
    bios_int_call(0x13, &r, &r);
    if (r.eflags & EFLAGS_CF)
        return;
    unsigned slot = drive - FIRST_DRIVE;
    __builtin_memcpy(&setup_boot_params.edd_mbr_sig_buffer[slot], sector + MBR_SIGNATURE_AT, 4);
    uint16_t boot_flag;
    __builtin_memcpy(&boot_flag, sector + MBR_BOOT_FLAG_AT, 2);
    if (boot_flag == BOOT_FLAG_SIGNATURE)
        setup_boot_params.edd_mbr_sig_buf_entries = static_cast<uint8_t>(slot + 1);
}

}  // namespace

void disk_edd_probe()
{
    char value[8];
    bool records = true, signatures = true;
    if (option_value("edd", value, sizeof value) > 0) {
        if (!setup_strcmp(value, "skipmbr") || !setup_strcmp(value, "skip"))
            signatures = false;
        else if (!setup_strcmp(value, "off"))
            records = signatures = false;
    }
    if (!records)
        return;
    bool quiet = flag_position("quiet") != 0;
    if (!quiet)
        setup_printf("Probing EDD (edd=off to disable)... ");
    for (unsigned i = 0; i < DRIVES; i++) {
        uint8_t drive = static_cast<uint8_t>(FIRST_DRIVE + i);
        edd_record rec = {};
        read_edd(drive, &rec);
        if (rec.drive && setup_boot_params.eddbuf_entries < EDD_RECORDS_MAX)
            setup_boot_params.eddbuf[setup_boot_params.eddbuf_entries++] = rec;
        if (signatures)
            read_mbr_signature(drive, rec);
    }
    if (!quiet)
        setup_printf("ok\n");
}
