/*
 * Describes in-memory and in-image records as raw byte layouts; there are no functions here, just
 * structures, constants and compile-time checks. A boot loader fills one boot_params block, whose
 * embedded setup header starts from the values stored in the kernel image, and the kernel reads
 * that block at entry. Data that does not fit the block hangs off hdr.setup_data as a chain linked
 * by physical addresses. The image itself is described by kernel_info and the compat entries,
 * which are read from the file or the loaded image. Because both sides agree on offsets and not on
 * names, a field can be renamed freely but not moved or resized, and the assertions stop the build
 * if that happens.
 */
#ifndef KORVANE_BOOTPROTO_BOOT_PARAMS_H
#define KORVANE_BOOTPROTO_BOOT_PARAMS_H
/*
 * The x86 boot protocol's records: the 4 KiB boot-parameter block ("zero page") with its
 * setup header, screen and EFI information and e820 table, the setup_data records that
 * hang off it, and the image's kernel_info block and .compat entries.
 *
 * The same header is compiled as C11 and C++20, into 16-, 32- and 64-bit code. Every
 * record is byte-packed and built only from <stdint.h> types, so the layout does not
 * depend on the code model (a 64-bit field is 4-byte aligned in 32-bit code otherwise);
 * the assertions below hold in every one of those builds. All fields are little-endian.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
/* The condition text doubles as the message, so a failed check names the field and the offset it
   should have. C11 spells the keyword differently, hence the two branches; the macro is undefined
   again at the end, so including code cannot depend on it. */
#define BOOTPROTO_ASSERT(cond) static_assert(cond, #cond)
#else
#define BOOTPROTO_ASSERT(cond) _Static_assert(cond, #cond)
#endif

/* Packing also lowers the alignment of the records to 1. For example, e820_table[1].base lies at
   0x2D0 + 20 = 0x2E4, which is not a multiple of 8, so read such fields through the structure and
   do not hand their addresses to code that expects an aligned uint64_t pointer. */
#define BOOTPROTO_PACKED __attribute__((packed))

/* A boot_params offset as the protocol publishes it, for fields inside the setup header. */
#define BOOTPROTO_HDR_AT(field, offset) BOOTPROTO_ASSERT(offsetof(struct boot_params, hdr.field) == (offset))

/* ---- screen_info: the first 64 bytes of boot_params ---- */

/* orig_video_isVGA */
#define VIDEO_TYPE_VGA_TEXT 0x01u
/* With this type lfb_size counts 64 KiB units, so 0x100 means 16 MiB. */
#define VIDEO_TYPE_VLFB 0x23u /* VESA linear frame buffer */
/* With this type lfb_size is a plain byte count, so code that computes the end of the frame buffer
   has to look at the type first. */
#define VIDEO_TYPE_EFI 0x70u  /* EFI graphics-output frame buffer */

/* flags */
#define VIDEO_FLAGS_NOCURSOR (1u << 0)

/* capabilities */
#define VIDEO_CAPABILITY_SKIP_QUIRKS (1u << 0)
/* The full address is (ext_lfb_base << 32) | lfb_base, with the high half widened to 64 bits
   before the shift. A frame buffer at 0x4000000000 gives lfb_base 0 and ext_lfb_base 0x40;
   ignoring this flag would yield address 0. */
#define VIDEO_CAPABILITY_64BIT_BASE (1u << 1) /* ext_lfb_base holds the high half */

/* Describes the display as the earlier boot stage left it, either a text mode (cursor, columns,
   lines) or a linear frame buffer. orig_video_isVGA selects which group of fields is meaningful,
   so despite its name it holds a type code and not a boolean. */
struct BOOTPROTO_PACKED screen_info {
    uint8_t orig_x;
    uint8_t orig_y;
    /* Extended memory in KiB as the old BIOS call reports it. Sixteen bits cap it just below 64
       MiB, so it is a last resort behind the e820 table and alt_mem_k. */
    uint16_t ext_mem_k;
    uint16_t orig_video_page;
    uint8_t orig_video_mode;
    uint8_t orig_video_cols;
    uint8_t flags;
    uint8_t unused_09;
    uint16_t orig_video_ega_bx;
    uint8_t unused_0c[2];
    uint8_t orig_video_lines;
    uint8_t orig_video_isVGA;
    /* Height of a text character in scan lines, for example 16 for an 8x16 font. */
    uint16_t orig_video_points;
    uint16_t lfb_width;
    uint16_t lfb_height;
    uint16_t lfb_depth;
    uint32_t lfb_base;
    uint32_t lfb_size;
    uint8_t unused_20[4];
    /* Bytes from the start of one scan line to the next, which may exceed width times pixel size.
       A 1366-pixel line at 32 bits needs 5464 bytes but may be padded to 5504, so rows are located
       with this value and not with lfb_width. */
    uint16_t lfb_linelength;
    /* Each size and pos pair gives a channel's width in bits and the position of its lowest bit in
       the pixel. For a pixel laid out as 0x00RRGGBB, red is size 8 at 16, green 8 at 8 and blue 8
       at 0. */
    uint8_t red_size;
    uint8_t red_pos;
    uint8_t green_size;
    uint8_t green_pos;
    uint8_t blue_size;
    uint8_t blue_pos;
    uint8_t rsvd_size;
    uint8_t rsvd_pos;
    uint16_t vesapm_seg;
    uint16_t vesapm_off;
    uint16_t pages;
    uint16_t vesa_attributes;
    uint32_t capabilities;
    uint32_t ext_lfb_base;
    uint8_t unused_3e[2];
};
BOOTPROTO_ASSERT(sizeof(struct screen_info) == 0x40);
BOOTPROTO_ASSERT(offsetof(struct screen_info, orig_x) == 0x00);
BOOTPROTO_ASSERT(offsetof(struct screen_info, orig_y) == 0x01);
BOOTPROTO_ASSERT(offsetof(struct screen_info, ext_mem_k) == 0x02);
BOOTPROTO_ASSERT(offsetof(struct screen_info, orig_video_page) == 0x04);
BOOTPROTO_ASSERT(offsetof(struct screen_info, orig_video_mode) == 0x06);
BOOTPROTO_ASSERT(offsetof(struct screen_info, orig_video_cols) == 0x07);
BOOTPROTO_ASSERT(offsetof(struct screen_info, flags) == 0x08);
BOOTPROTO_ASSERT(offsetof(struct screen_info, unused_09) == 0x09);
BOOTPROTO_ASSERT(offsetof(struct screen_info, orig_video_ega_bx) == 0x0A);
BOOTPROTO_ASSERT(offsetof(struct screen_info, unused_0c) == 0x0C);
BOOTPROTO_ASSERT(offsetof(struct screen_info, orig_video_lines) == 0x0E);
BOOTPROTO_ASSERT(offsetof(struct screen_info, orig_video_isVGA) == 0x0F);
BOOTPROTO_ASSERT(offsetof(struct screen_info, orig_video_points) == 0x10);
BOOTPROTO_ASSERT(offsetof(struct screen_info, lfb_width) == 0x12);
BOOTPROTO_ASSERT(offsetof(struct screen_info, lfb_height) == 0x14);
BOOTPROTO_ASSERT(offsetof(struct screen_info, lfb_depth) == 0x16);
BOOTPROTO_ASSERT(offsetof(struct screen_info, lfb_base) == 0x18);
BOOTPROTO_ASSERT(offsetof(struct screen_info, lfb_size) == 0x1C);
BOOTPROTO_ASSERT(offsetof(struct screen_info, unused_20) == 0x20);
BOOTPROTO_ASSERT(offsetof(struct screen_info, lfb_linelength) == 0x24);
BOOTPROTO_ASSERT(offsetof(struct screen_info, red_size) == 0x26);
BOOTPROTO_ASSERT(offsetof(struct screen_info, red_pos) == 0x27);
BOOTPROTO_ASSERT(offsetof(struct screen_info, green_size) == 0x28);
BOOTPROTO_ASSERT(offsetof(struct screen_info, green_pos) == 0x29);
BOOTPROTO_ASSERT(offsetof(struct screen_info, blue_size) == 0x2A);
BOOTPROTO_ASSERT(offsetof(struct screen_info, blue_pos) == 0x2B);
BOOTPROTO_ASSERT(offsetof(struct screen_info, rsvd_size) == 0x2C);
BOOTPROTO_ASSERT(offsetof(struct screen_info, rsvd_pos) == 0x2D);
BOOTPROTO_ASSERT(offsetof(struct screen_info, vesapm_seg) == 0x2E);
BOOTPROTO_ASSERT(offsetof(struct screen_info, vesapm_off) == 0x30);
BOOTPROTO_ASSERT(offsetof(struct screen_info, pages) == 0x32);
BOOTPROTO_ASSERT(offsetof(struct screen_info, vesa_attributes) == 0x34);
/* 0x36 is not a multiple of 4. Without packing the compiler would move this field to 0x38 and push
   the structure past its 64 bytes. */
BOOTPROTO_ASSERT(offsetof(struct screen_info, capabilities) == 0x36);
BOOTPROTO_ASSERT(offsetof(struct screen_info, ext_lfb_base) == 0x3A);
BOOTPROTO_ASSERT(offsetof(struct screen_info, unused_3e) == 0x3E);

/* ---- efi_info: where the EFI system table and the final memory map are ---- */

#define EFI64_LOADER_SIGNATURE 0x34364C45u /* "EL64" */
#define EFI32_LOADER_SIGNATURE 0x32334C45u /* "EL32" */

/* The two 64-bit addresses are split, and their high halves sit at the end, apart from the low
   ones. A memory map at 0x123456000 is stored as map_lo 0x23456000 and map_hi 1; a reader that
   drops the high half ends up in the wrong memory. */
struct BOOTPROTO_PACKED efi_info {
    /* Tells whether the firmware is 32-bit or 64-bit, and so which system table layout the address
       below refers to. */
    uint32_t loader_signature;
    uint32_t system_table_lo;
    /* The step between descriptors, which firmware may make larger than the descriptor structure.
       A map_size of 4800 with desc_size 48 holds 100 entries; indexing by the structure's own size
       would drift out of step. */
    uint32_t desc_size;
    uint32_t desc_version;
    uint32_t map_lo;
    uint32_t map_size;
    uint32_t system_table_hi;
    uint32_t map_hi;
};
BOOTPROTO_ASSERT(sizeof(struct efi_info) == 0x20);
BOOTPROTO_ASSERT(offsetof(struct efi_info, loader_signature) == 0x00);
BOOTPROTO_ASSERT(offsetof(struct efi_info, system_table_lo) == 0x04);
BOOTPROTO_ASSERT(offsetof(struct efi_info, desc_size) == 0x08);
BOOTPROTO_ASSERT(offsetof(struct efi_info, desc_version) == 0x0C);
BOOTPROTO_ASSERT(offsetof(struct efi_info, map_lo) == 0x10);
BOOTPROTO_ASSERT(offsetof(struct efi_info, map_size) == 0x14);
BOOTPROTO_ASSERT(offsetof(struct efi_info, system_table_hi) == 0x18);
BOOTPROTO_ASSERT(offsetof(struct efi_info, map_hi) == 0x1C);

/* ---- e820 memory map ---- */

#define E820_TABLE_MAX_ENTRIES 128u

/* The one type here that is ordinary RAM, free for use from the start. */
#define AddressRangeMemory 1u
#define AddressRangeReserved 2u
/* Holds ACPI tables; the memory can be reused once they have been read or copied. */
#define AddressRangeACPI 3u
/* Must be left untouched and preserved across sleep states, unlike the reclaimable ACPI type. */
#define AddressRangeNVS 4u
#define AddressRangeUnusable 5u
#define AddressRangePersistentMemory 7u
#define E820_SPECIFIC_PURPOSE 0xEFFFFFFFu

/* One range, covering base up to but not including base + length. Its 20 bytes are not a multiple
   of 8, so an unpacked version would be padded to 24 where uint64_t is 8-byte aligned and the
   table entries after the first would be misread. */
struct BOOTPROTO_PACKED e820_record {
    uint64_t base;
    uint64_t length;
    uint32_t type;
};
BOOTPROTO_ASSERT(sizeof(struct e820_record) == 20);
BOOTPROTO_ASSERT(offsetof(struct e820_record, base) == 0);
BOOTPROTO_ASSERT(offsetof(struct e820_record, length) == 8);
BOOTPROTO_ASSERT(offsetof(struct e820_record, type) == 16);

/* ---- BIOS Enhanced Disk Drive records ---- */

#define EDD_RECORDS_MAX 6u
#define EDD_MBR_SIGNATURES_MAX 16u
#define EDD_DRIVE_PARAMS_SIZE 74u

/* What the BIOS reported about one disk. The legacy geometry occupies the first 8 bytes and the
   raw result buffer the other 74, so six records take 492 bytes, which is 0xD00 up to 0xEEC in
   boot_params. */
struct BOOTPROTO_PACKED edd_record {
    uint8_t drive;
    uint8_t edd_version;
    uint16_t interface_bits;
    uint16_t legacy_cylinders;
    uint8_t legacy_heads;
    uint8_t legacy_sectors;
    /* The INT 13h AH=48h result buffer as the BIOS fills it. */
    uint8_t drive_params[EDD_DRIVE_PARAMS_SIZE];
};
BOOTPROTO_ASSERT(sizeof(struct edd_record) == 82);
BOOTPROTO_ASSERT(offsetof(struct edd_record, drive) == 0);
BOOTPROTO_ASSERT(offsetof(struct edd_record, edd_version) == 1);
BOOTPROTO_ASSERT(offsetof(struct edd_record, interface_bits) == 2);
BOOTPROTO_ASSERT(offsetof(struct edd_record, legacy_cylinders) == 4);
BOOTPROTO_ASSERT(offsetof(struct edd_record, legacy_heads) == 6);
BOOTPROTO_ASSERT(offsetof(struct edd_record, legacy_sectors) == 7);
BOOTPROTO_ASSERT(offsetof(struct edd_record, drive_params) == 8);

/* ---- setup header: boot_params 0x1F1 to 0x26C, also at the same offsets in the image ---- */

#define SETUP_HEADER_OFFSET 0x1F1u
/* Stored little-endian, so the bytes in memory read H, d, r, S in order. Without this value at
   0x202 the later header fields cannot be relied on. */
#define SETUP_HEADER_MAGIC 0x53726448u /* "HdrS" */
#define BOOT_FLAG_SIGNATURE 0xAA55u

/* loadflags */
#define LOADED_HIGH (1u << 0)
#define KASLR_FLAG (1u << 1)
#define QUIET_FLAG (1u << 5)
#define KEEP_SEGMENTS (1u << 6)
/* heap_end_ptr is meaningful only when this bit is set. */
#define CAN_USE_HEAP (1u << 7)

/* xloadflags */
#define XLF_KERNEL_64 (1u << 0)
/* Permits the kernel, ramdisk and command line to lie above 4 GiB, where their ext_ high halves in
   boot_params are needed as well. */
#define XLF_CAN_BE_LOADED_ABOVE_4G (1u << 1)
#define XLF_EFI_HANDOVER_32 (1u << 2)
#define XLF_EFI_HANDOVER_64 (1u << 3)
#define XLF_EFI_KEXEC (1u << 4)
#define XLF_5LEVEL (1u << 5)
#define XLF_5LEVEL_ENABLED (1u << 6)
/* Reuses a bit in a header that is otherwise copied from the image, so finding it set says
   something about the running system and not about the file. */
#define MEM_ENCRYPT_FLAG (1u << 7) /* set at run time, never in the image */

/* Travels in two places: inside the image file, where it states what the kernel supports, and
   inside boot_params, where the loader also writes its answers such as the ramdisk and command
   line addresses. The version field tells which of the later fields exist, so check it before
   using them. */
struct BOOTPROTO_PACKED setup_header {
    /* Count of 512-byte setup sectors after the boot sector, with 0 meaning 4. The protected-mode
       part begins at (setup_sects + 1) * 512 in the file, so 4 (or 0) puts it at 2560. */
    uint8_t setup_sects;
    uint16_t root_flags;
    /* Size of the protected-mode part in 16-byte units, so 0x1000 stands for 64 KiB. */
    uint32_t syssize;
    uint16_t ram_size;
    uint16_t vid_mode;
    uint16_t root_dev;
    uint16_t boot_flag;
    /* A short jump; its second byte is the header's length behind 0x202. */
    uint8_t jump[2];
    /* With jump[1] equal to 0x6A the header ends at 0x202 + 0x6A = 0x26C. A loader copies just
       that far, since an image with a shorter header has other bytes there. */
    uint32_t header;
    /* Major number in the high byte, minor in the low byte: 0x020F is 2.15. Plain integer
       comparison therefore orders versions correctly. */
    uint16_t version;
    uint32_t realmode_swtch;
    uint16_t start_sys_seg;
    /* File offset of the version string less 0x200; a value of 0x1C00 puts the string at 0x1E00.
       Zero means there is none. */
    uint16_t kernel_version;
    /* Loader type in the high four bits, its version in the low four. Types of 0x10 and up store
       0xE here and the rest in ext_loader_type: type 0x23 with version 0x14 becomes 0xE4,
       ext_loader_type 0x13 and ext_loader_ver 0x01. */
    uint8_t type_of_loader;
    uint8_t loadflags;
    uint16_t setup_move_size;
    uint32_t code32_start;
    /* Low half of the ramdisk address; the high half is ext_ramdisk_image, outside this header.
       The size and the command line pointer are split in the same way. */
    uint32_t ramdisk_image;
    uint32_t ramdisk_size;
    uint32_t bootsect_kludge;
    uint16_t heap_end_ptr;
    uint8_t ext_loader_ver;
    uint8_t ext_loader_type;
    uint32_t cmd_line_ptr;
    /* The last address the ramdisk may occupy, not one past it. With 0x7FFFFFFF, a ramdisk of
       0x1000000 bytes can start no higher than 0x7F000000. */
    uint32_t initrd_addr_max;
    uint32_t kernel_alignment;
    uint8_t relocatable_kernel;
    /* A power of two given as its exponent: 21 means 2 MiB. It is the least alignment the kernel
       can start with, while kernel_alignment is the preferred one in bytes. */
    uint8_t min_alignment;
    uint16_t xloadflags;
    /* Longest command line without its terminating zero, so a buffer needs one byte more. */
    uint32_t cmdline_size;
    uint32_t hardware_subarch;
    uint64_t hardware_subarch_data;
    /* Counted from the start of the protected-mode part and not from the start of the file. */
    uint32_t payload_offset;
    uint32_t payload_length;
    /* Physical address of the first setup_data record, 0 when there is none. A loader that adds a
       record must keep whatever chain is already there. */
    uint64_t setup_data;
    uint64_t pref_address;
    /* Memory the kernel needs from its load address before it can read the memory map. It can
       exceed the file's size, so reserving just the file's length would let early startup
       overwrite its neighbours. */
    uint32_t init_size;
    /* Offset of the 32-bit EFI handover entry from the start of the protected-mode part; the
       64-bit entry lies 512 bytes further on. */
    uint32_t handover_offset;
    uint32_t kernel_info_offset;
};
/* 0x1F1 + 0x7B = 0x26C, the offset where unused_26c takes over in boot_params. */
BOOTPROTO_ASSERT(sizeof(struct setup_header) == 0x7B);

/* ---- boot_params ---- */

/* secure_boot */
#define SECURE_BOOT_MODE_UNSET 0u
/* Differs from unset: the state was looked for but could not be determined, whereas a zeroed block
   reads as not looked for. */
#define SECURE_BOOT_MODE_UNKNOWN 1u
#define SECURE_BOOT_MODE_DISABLED 2u
#define SECURE_BOOT_MODE_ENABLED 3u

/* One page that the loader zeroes before copying in the setup header and filling the rest. The
   unused_ arrays hold the published offsets in place; to give one a meaning, split it without
   changing the total. */
struct BOOTPROTO_PACKED boot_params {
    struct screen_info screen_info;
    uint8_t apm_bios_info[20];
    uint8_t unused_054[4];
    uint64_t tboot_addr;
    uint32_t ist_info[4];
    uint64_t acpi_rsdp_addr;
    uint8_t unused_078[8];
    uint8_t hd0_info[16];
    uint8_t hd1_info[16];
    uint8_t sys_desc_table[16];
    uint8_t olpc_ofw_header[16];
    uint32_t ext_ramdisk_image;
    uint32_t ext_ramdisk_size;
    uint32_t ext_cmd_line_ptr;
    uint8_t unused_0cc[0x70];
    uint32_t cc_blob_address;
    uint8_t edid_info[128];
    struct efi_info efi_info;
    /* Memory above 1 MiB in KiB, in 32 bits, so it reaches well past what ext_mem_k can express. */
    uint32_t alt_mem_k;
    uint32_t scratch;
    /* Number of valid entries in e820_table, at most 128. Further ranges go into a SETUP_E820_EXT
       record. */
    uint8_t e820_entries;
    uint8_t eddbuf_entries;
    uint8_t edd_mbr_sig_buf_entries;
    uint8_t kbd_status;
    uint8_t secure_boot;
    uint8_t unused_1ed[2];
    /* Nonzero in the image, so a loader that copies the surrounding sector without clearing it
       leaves a nonzero value here. The kernel then knows the fields around the header may hold
       leftover bytes and clears them. */
    uint8_t sentinel;
    uint8_t unused_1f0;
    struct setup_header hdr;
    uint8_t unused_26c[0x24];
    uint32_t edd_mbr_sig_buffer[EDD_MBR_SIGNATURES_MAX];
    struct e820_record e820_table[E820_TABLE_MAX_ENTRIES];
    uint8_t unused_cd0[0x30];
    struct edd_record eddbuf[EDD_RECORDS_MAX];
    uint8_t unused_eec[0x114];
};
BOOTPROTO_ASSERT(sizeof(struct boot_params) == 4096);
BOOTPROTO_ASSERT(offsetof(struct boot_params, screen_info) == 0x000);
BOOTPROTO_ASSERT(offsetof(struct boot_params, apm_bios_info) == 0x040);
BOOTPROTO_ASSERT(offsetof(struct boot_params, unused_054) == 0x054);
BOOTPROTO_ASSERT(offsetof(struct boot_params, tboot_addr) == 0x058);
BOOTPROTO_ASSERT(offsetof(struct boot_params, ist_info) == 0x060);
BOOTPROTO_ASSERT(offsetof(struct boot_params, acpi_rsdp_addr) == 0x070);
BOOTPROTO_ASSERT(offsetof(struct boot_params, unused_078) == 0x078);
BOOTPROTO_ASSERT(offsetof(struct boot_params, hd0_info) == 0x080);
BOOTPROTO_ASSERT(offsetof(struct boot_params, hd1_info) == 0x090);
BOOTPROTO_ASSERT(offsetof(struct boot_params, sys_desc_table) == 0x0A0);
BOOTPROTO_ASSERT(offsetof(struct boot_params, olpc_ofw_header) == 0x0B0);
BOOTPROTO_ASSERT(offsetof(struct boot_params, ext_ramdisk_image) == 0x0C0);
BOOTPROTO_ASSERT(offsetof(struct boot_params, ext_ramdisk_size) == 0x0C4);
BOOTPROTO_ASSERT(offsetof(struct boot_params, ext_cmd_line_ptr) == 0x0C8);
BOOTPROTO_ASSERT(offsetof(struct boot_params, unused_0cc) == 0x0CC);
BOOTPROTO_ASSERT(offsetof(struct boot_params, cc_blob_address) == 0x13C);
BOOTPROTO_ASSERT(offsetof(struct boot_params, edid_info) == 0x140);
BOOTPROTO_ASSERT(offsetof(struct boot_params, efi_info) == 0x1C0);
BOOTPROTO_ASSERT(offsetof(struct boot_params, alt_mem_k) == 0x1E0);
BOOTPROTO_ASSERT(offsetof(struct boot_params, scratch) == 0x1E4);
BOOTPROTO_ASSERT(offsetof(struct boot_params, e820_entries) == 0x1E8);
BOOTPROTO_ASSERT(offsetof(struct boot_params, eddbuf_entries) == 0x1E9);
BOOTPROTO_ASSERT(offsetof(struct boot_params, edd_mbr_sig_buf_entries) == 0x1EA);
BOOTPROTO_ASSERT(offsetof(struct boot_params, kbd_status) == 0x1EB);
BOOTPROTO_ASSERT(offsetof(struct boot_params, secure_boot) == 0x1EC);
BOOTPROTO_ASSERT(offsetof(struct boot_params, unused_1ed) == 0x1ED);
BOOTPROTO_ASSERT(offsetof(struct boot_params, sentinel) == 0x1EF);
BOOTPROTO_ASSERT(offsetof(struct boot_params, unused_1f0) == 0x1F0);
BOOTPROTO_ASSERT(offsetof(struct boot_params, hdr) == SETUP_HEADER_OFFSET);
BOOTPROTO_ASSERT(offsetof(struct boot_params, unused_26c) == 0x26C);
BOOTPROTO_ASSERT(offsetof(struct boot_params, edd_mbr_sig_buffer) == 0x290);
/* 0x290 + 16 * 4 = 0x2D0, and 128 entries of 20 bytes then end at 0xCD0. Raising either maximum
   breaks the checks that follow. */
BOOTPROTO_ASSERT(offsetof(struct boot_params, e820_table) == 0x2D0);
BOOTPROTO_ASSERT(offsetof(struct boot_params, unused_cd0) == 0xCD0);
BOOTPROTO_ASSERT(offsetof(struct boot_params, eddbuf) == 0xD00);
BOOTPROTO_ASSERT(offsetof(struct boot_params, unused_eec) == 0xEEC);

/* These checks use offsets from the start of boot_params, the form in which the protocol lists
   them, which also ties the header to its odd starting offset. */
BOOTPROTO_HDR_AT(setup_sects, 0x1F1);
BOOTPROTO_HDR_AT(root_flags, 0x1F2);
BOOTPROTO_HDR_AT(syssize, 0x1F4);
BOOTPROTO_HDR_AT(ram_size, 0x1F8);
BOOTPROTO_HDR_AT(vid_mode, 0x1FA);
BOOTPROTO_HDR_AT(root_dev, 0x1FC);
BOOTPROTO_HDR_AT(boot_flag, 0x1FE);
BOOTPROTO_HDR_AT(jump, 0x200);
BOOTPROTO_HDR_AT(header, 0x202);
BOOTPROTO_HDR_AT(version, 0x206);
BOOTPROTO_HDR_AT(realmode_swtch, 0x208);
BOOTPROTO_HDR_AT(start_sys_seg, 0x20C);
BOOTPROTO_HDR_AT(kernel_version, 0x20E);
BOOTPROTO_HDR_AT(type_of_loader, 0x210);
BOOTPROTO_HDR_AT(loadflags, 0x211);
BOOTPROTO_HDR_AT(setup_move_size, 0x212);
BOOTPROTO_HDR_AT(code32_start, 0x214);
BOOTPROTO_HDR_AT(ramdisk_image, 0x218);
BOOTPROTO_HDR_AT(ramdisk_size, 0x21C);
BOOTPROTO_HDR_AT(bootsect_kludge, 0x220);
BOOTPROTO_HDR_AT(heap_end_ptr, 0x224);
BOOTPROTO_HDR_AT(ext_loader_ver, 0x226);
BOOTPROTO_HDR_AT(ext_loader_type, 0x227);
BOOTPROTO_HDR_AT(cmd_line_ptr, 0x228);
BOOTPROTO_HDR_AT(initrd_addr_max, 0x22C);
BOOTPROTO_HDR_AT(kernel_alignment, 0x230);
BOOTPROTO_HDR_AT(relocatable_kernel, 0x234);
BOOTPROTO_HDR_AT(min_alignment, 0x235);
BOOTPROTO_HDR_AT(xloadflags, 0x236);
BOOTPROTO_HDR_AT(cmdline_size, 0x238);
BOOTPROTO_HDR_AT(hardware_subarch, 0x23C);
BOOTPROTO_HDR_AT(hardware_subarch_data, 0x240);
BOOTPROTO_HDR_AT(payload_offset, 0x248);
BOOTPROTO_HDR_AT(payload_length, 0x24C);
BOOTPROTO_HDR_AT(setup_data, 0x250);
BOOTPROTO_HDR_AT(pref_address, 0x258);
BOOTPROTO_HDR_AT(init_size, 0x260);
BOOTPROTO_HDR_AT(handover_offset, 0x264);
BOOTPROTO_HDR_AT(kernel_info_offset, 0x268);

/* ---- setup_data records ---- */

#define SETUP_E820_EXT 1u
#define SETUP_PCI 3u
#define SETUP_EFI 4u
#define SETUP_APPLE_PROPERTIES 5u
#define SETUP_CC_BLOB 7u
/* The data is a setup_indirect instead of the payload, so len covers that small structure and the
   payload's own size is found inside it. */
#define SETUP_INDIRECT 0x80000000u

/* The head of every record; len bytes of data follow it. */
struct BOOTPROTO_PACKED setup_data {
    uint64_t next; /* physical address of the next record, 0 at the end */
    uint32_t type;
    uint32_t len;
};
BOOTPROTO_ASSERT(sizeof(struct setup_data) == 16);
BOOTPROTO_ASSERT(offsetof(struct setup_data, next) == 0);
BOOTPROTO_ASSERT(offsetof(struct setup_data, type) == 8);
BOOTPROTO_ASSERT(offsetof(struct setup_data, len) == 12);

/* The data of a SETUP_INDIRECT record: it names len bytes at addr elsewhere in memory. */
struct BOOTPROTO_PACKED setup_indirect {
    /* The kind of data at addr; the enclosing record's type just says that it is indirect. */
    uint32_t type;
    uint32_t reserved;
    uint64_t len;
    uint64_t addr;
};
BOOTPROTO_ASSERT(sizeof(struct setup_indirect) == 24);
BOOTPROTO_ASSERT(offsetof(struct setup_indirect, type) == 0);
BOOTPROTO_ASSERT(offsetof(struct setup_indirect, reserved) == 4);
BOOTPROTO_ASSERT(offsetof(struct setup_indirect, len) == 8);
BOOTPROTO_ASSERT(offsetof(struct setup_indirect, addr) == 16);

/* A SETUP_PCI record up to its ROM image, which follows it (head.len = rom_size + 48). */
struct BOOTPROTO_PACKED setup_pci_rom {
    /* len counts from behind this 16-byte head: the 48 bytes of the fields below plus the image. A
       65536-byte ROM gives len 65584. */
    struct setup_data head;
    uint16_t vendor;
    uint16_t devid;
    uint32_t reserved; /* zero */
    uint64_t rom_size;
    uint64_t segment;
    uint64_t bus;
    uint64_t device;
    uint64_t function;
};
BOOTPROTO_ASSERT(sizeof(struct setup_pci_rom) == 0x40);
BOOTPROTO_ASSERT(offsetof(struct setup_pci_rom, head) == 0x00);
BOOTPROTO_ASSERT(offsetof(struct setup_pci_rom, vendor) == 0x10);
BOOTPROTO_ASSERT(offsetof(struct setup_pci_rom, devid) == 0x12);
BOOTPROTO_ASSERT(offsetof(struct setup_pci_rom, reserved) == 0x14);
BOOTPROTO_ASSERT(offsetof(struct setup_pci_rom, rom_size) == 0x18);
BOOTPROTO_ASSERT(offsetof(struct setup_pci_rom, segment) == 0x20);
BOOTPROTO_ASSERT(offsetof(struct setup_pci_rom, bus) == 0x28);
BOOTPROTO_ASSERT(offsetof(struct setup_pci_rom, device) == 0x30);
BOOTPROTO_ASSERT(offsetof(struct setup_pci_rom, function) == 0x38);

/* ---- kernel_info: found at kernel_info_offset from the protected-mode part ---- */

#define KERNEL_INFO_MAGIC 0x506F544Fu /* "OToP" */

/* Read-only facts about the image that need no room in the setup header. Compare size with the end
   of a field before reading it: setup_type_max ends at byte 16, so it is present only if size is
   at least 16. */
struct BOOTPROTO_PACKED kernel_info {
    uint32_t header;
    uint32_t size;       /* bytes of the fixed part */
    uint32_t size_total; /* fixed part and variable data */
    /* Highest setup_data type this kernel accepts, for loaders to check before they add a record. */
    uint32_t setup_type_max;
};
BOOTPROTO_ASSERT(sizeof(struct kernel_info) == 16);
BOOTPROTO_ASSERT(offsetof(struct kernel_info, header) == 0);
BOOTPROTO_ASSERT(offsetof(struct kernel_info, size) == 4);
BOOTPROTO_ASSERT(offsetof(struct kernel_info, size_total) == 8);
BOOTPROTO_ASSERT(offsetof(struct kernel_info, setup_type_max) == 12);

/* ---- .compat section entries ---- */

#define COMPAT_ENTRY_TYPE_END 0u
/* Names an extra entry point for a machine type other than the image's own, such as 32-bit
   firmware starting a 64-bit kernel. */
#define COMPAT_ENTRY_TYPE_ENTRY_POINT 1u

/* size is this entry's length and the step to the next one; type 0 or size 0 ends the table. */
struct BOOTPROTO_PACKED compat_entry {
    uint8_t type;
    /* Step by this value and not by sizeof, so that entries of unknown types and other lengths can
       be skipped. Test for 0 before stepping, or the walk stays on the same entry forever. */
    uint8_t size;
    uint16_t machine;     /* PE machine type of the entry point */
    uint32_t entry_point; /* offset from the loaded image's base */
};
BOOTPROTO_ASSERT(sizeof(struct compat_entry) == 8);
BOOTPROTO_ASSERT(offsetof(struct compat_entry, type) == 0);
BOOTPROTO_ASSERT(offsetof(struct compat_entry, size) == 1);
BOOTPROTO_ASSERT(offsetof(struct compat_entry, machine) == 2);
BOOTPROTO_ASSERT(offsetof(struct compat_entry, entry_point) == 4);

#undef BOOTPROTO_HDR_AT
#undef BOOTPROTO_PACKED
#undef BOOTPROTO_ASSERT

#endif /* KORVANE_BOOTPROTO_BOOT_PARAMS_H */
