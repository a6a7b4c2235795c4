// Checks of the shared definitions that their own static_asserts cannot make: the bytes
// a GUID constant or a device path puts in memory, the unified section names, the
// numeric status values, the width and byte order of boot-parameter fields, and the
// calling convention of function slots.

#include <gtest/gtest.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <array>
#include <vector>

#include "bootproto/boot_params.h"
#include "efi/guids.h"
#include "efi/media_device_path.h"
#include "efi/status.h"
#include "efi/system_table.h"
#include "efi/tcg_event_log.h"
#include "efi/protocols/apple_device_properties.h"
#include "efi/protocols/apple_set_os.h"
#include "efi/protocols/block_io.h"
#include "efi/protocols/cc_measurement.h"
#include "efi/protocols/console_control.h"
#include "efi/protocols/device_path.h"
#include "efi/protocols/dt_fixup.h"
#include "efi/protocols/dxe_services.h"
#include "efi/protocols/graphics_output.h"
#include "efi/protocols/load_file.h"
#include "efi/protocols/loaded_image.h"
#include "efi/protocols/memory_acceptance.h"
#include "efi/protocols/memory_attribute.h"
#include "efi/protocols/pci_io.h"
#include "efi/protocols/rng.h"
#include "efi/protocols/security.h"
#include "efi/protocols/shell_parameters.h"
#include "efi/protocols/shim_lock.h"
#include "efi/protocols/simple_file_system.h"
#include "efi/protocols/simple_text_input.h"
#include "efi/protocols/simple_text_output.h"
#include "efi/protocols/smbios.h"
#include "korvane/unified_sections.h"

namespace {

// A slot accepts only functions of its own calling convention. Shim's Verify must be
// System V and firmware services Microsoft x64; a wrong declaration would still link and
// run on the host, but pass garbage arguments on a real machine.
template <class Slot, class Fn>
concept assignable_from = requires(Slot slot, Fn fn) { slot = fn; };

using sysv_verify = EFI_STATUS(__attribute__((sysv_abi))*)(const VOID*, UINT32);
using ms_verify = EFI_STATUS(EFIAPI*)(const VOID*, UINT32);
using sysv_stall = EFI_STATUS(__attribute__((sysv_abi))*)(UINTN);
using ms_stall = EFI_STATUS(EFIAPI*)(UINTN);
// The two Verify types differ only in calling convention. The accepted assignment shows that the
// return type and parameters match the slot, so the refusal of the other type below can come only
// from the convention. A refusal alone would also pass if the slot's parameter list changed.
static_assert(assignable_from<decltype(SHIM_LOCK::Verify)&, sysv_verify>);
static_assert(!assignable_from<decltype(SHIM_LOCK::Verify)&, ms_verify>);
// The same pair with the roles swapped: here the EFIAPI function must fit and the System V one
// must not. Both pairs are settled while compiling, so a wrong slot declaration stops the build
// and no test has to run.
static_assert(assignable_from<decltype(EFI_BOOT_SERVICES::Stall)&, ms_stall>);
static_assert(!assignable_from<decltype(EFI_BOOT_SERVICES::Stall)&, sysv_stall>);

// Copies the object representation, so callers see the order in memory and not the order in which
// a GUID is printed. The result is an array because std::array compares by value, which EXPECT_EQ
// needs. The copy length is the GUID's own size, which must stay at the array's 16 bytes.
std::array<uint8_t, 16> bytes_of(const EFI_GUID& guid) {
    std::array<uint8_t, 16> bytes;
    memcpy(bytes.data(), &guid, sizeof(guid));
    return bytes;
}

// The first three GUID fields are integers stored low byte first, and the last eight bytes stay in
// printed order. EFI_GLOBAL_VARIABLE begins 8BE4DF61-93CA-11D2, so memory holds 61 DF E4 8B, CA
// 93, D2 11, and then AA 0D and the rest unchanged. A constant with its fields in big-endian order
// would still compile and equal itself, but match nothing the firmware publishes.
TEST(EfiGuid, ConstantsHoldTheStandardByteOrder) {
    struct Case {
        const char* name;
        EFI_GUID guid;
        std::array<uint8_t, 16> memory;
    } cases[] = {
        {"OVLAN_EFI_INITRD_MEDIA_GUID", OVLAN_EFI_INITRD_MEDIA_GUID,
         {0x27, 0xE4, 0x68, 0x55, 0xFC, 0x68, 0x3D, 0x4F, 0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC, 0x68}},
        {"LOADER_INTERFACE_VENDOR_GUID", LOADER_INTERFACE_VENDOR_GUID,
         {0x82, 0xB0, 0x67, 0x4A, 0x4C, 0x0A, 0xCF, 0x41, 0xB6, 0xC7, 0x44, 0x0B, 0x29, 0xBB, 0x8C, 0x4F}},
        {"EFI_GLOBAL_VARIABLE", EFI_GLOBAL_VARIABLE,
         {0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11, 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}},
        {"EFI_DT_FIXUP_PROTOCOL_GUID", EFI_DT_FIXUP_PROTOCOL_GUID,
         {0x4C, 0xD6, 0x17, 0xE6, 0x08, 0xFE, 0xDA, 0x46, 0xF4, 0xDC, 0xBB, 0xD5, 0x87, 0x0C, 0x73, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bytes_of(c.guid), c.memory);
    }
}

// Alters one byte per round, 16 rounds in all. A comparison that skipped part of the GUID would
// report equality in the rounds that change the skipped bytes.
TEST(EfiGuid, EqualityLooksAtEveryByte) {
    const EFI_GUID base = OVLAN_EFI_INITRD_MEDIA_GUID;
    for (size_t i = 0; i < sizeof(EFI_GUID); i++) {
        SCOPED_TRACE(i);
        // A fresh copy each round keeps the difference to exactly one byte; otherwise earlier
        // changes would hide a byte that is not compared.
        EFI_GUID changed = base;
        // XOR with 1 changes a byte whatever its value, so no round can leave the GUID equal by
        // chance. Access through uint8_t reaches the bytes without depending on the field layout.
        reinterpret_cast<uint8_t*>(&changed)[i] ^= 0x01;
        EXPECT_FALSE(changed == base);
        // Inequality is checked beside equality so that the two operators cannot disagree.
        EXPECT_TRUE(changed != base);
    }
}

// A GUID pasted under two names would make one lookup find the other's table.
TEST(EfiGuid, ConstantsAreDistinct) {
    // G stores the constant's spelling next to its value, so a failure can name both colliding
    // constants. Only listed GUIDs are compared: a new constant has to be added here to be
    // covered.
    const std::vector<std::pair<const char*, EFI_GUID>> all = {
#define G(name) {#name, name}
        G(EFI_LOADED_IMAGE_PROTOCOL_GUID),
        G(EFI_DEVICE_PATH_PROTOCOL_GUID),
        G(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID),
        G(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID),
        G(EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID),
        G(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID),
        G(EFI_LOAD_FILE_PROTOCOL_GUID),
        G(EFI_LOAD_FILE2_PROTOCOL_GUID),
        G(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID),
        G(EFI_BLOCK_IO_PROTOCOL_GUID),
        G(EFI_RNG_PROTOCOL_GUID),
        G(EFI_TCG2_PROTOCOL_GUID),
        G(EFI_CC_MEASUREMENT_PROTOCOL_GUID),
        G(EFI_SHELL_PARAMETERS_PROTOCOL_GUID),
        G(EFI_SECURITY_ARCH_PROTOCOL_GUID),
        G(EFI_SECURITY2_ARCH_PROTOCOL_GUID),
        G(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID),
        G(EFI_PCI_IO_PROTOCOL_GUID),
        G(EFI_SMBIOS_PROTOCOL_GUID),
        G(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID),
        G(EFI_DT_FIXUP_PROTOCOL_GUID),
        G(EFI_CONSOLE_CONTROL_PROTOCOL_GUID),
        G(MEMORY_ACCEPTANCE_PROTOCOL_GUID),
        G(APPLE_SET_OS_PROTOCOL_GUID),
        G(APPLE_DEVICE_PROPERTIES_PROTOCOL_GUID),
        G(SHIM_LOCK_GUID),
        G(EFI_CONSOLE_OUT_DEVICE_GUID),
        G(EFI_FILE_INFO_ID),
        G(EFI_RNG_ALGORITHM_SP800_90_HASH_256_GUID),
        G(EFI_RNG_ALGORITHM_SP800_90_HMAC_256_GUID),
        G(EFI_RNG_ALGORITHM_SP800_90_CTR_256_GUID),
        G(EFI_RNG_ALGORITHM_X9_31_3DES_GUID),
        G(EFI_RNG_ALGORITHM_X9_31_AES_GUID),
        G(EFI_RNG_ALGORITHM_RAW),
        G(ACPI_TABLE_GUID),
        G(EFI_ACPI_20_TABLE_GUID),
        G(SMBIOS_TABLE_GUID),
        G(SMBIOS3_TABLE_GUID),
        G(EFI_DXE_SERVICES_TABLE_GUID),
        G(EFI_MEMORY_ATTRIBUTES_TABLE_GUID),
        G(EFI_TCG2_FINAL_EVENTS_TABLE_GUID),
        G(EFI_CC_FINAL_EVENTS_TABLE_GUID),
        G(CC_BLOB_TABLE_GUID),
        G(EFI_DTB_TABLE_GUID),
        G(RANDOM_SEED_TABLE_GUID),
        G(UNACCEPTED_TABLE_GUID),
        G(BOOT_MEMORY_MAP_GUID),
        G(EVENT_LOG_TABLE_GUID),
        G(OVLAN_EFI_INITRD_MEDIA_GUID),
        G(PAYLOAD_MEDIA_GUID),
        G(EFI_GLOBAL_VARIABLE),
        G(LOADER_INTERFACE_VENDOR_GUID),
        G(MEMORY_ONLY_RESET_CONTROL_GUID),
        G(EFI_PART_TYPE_EFI_SYSTEM_PART_GUID),
#undef G
    };
    // Starting j at i + 1 visits each unordered pair once and leaves out the pair of an entry with
    // itself, which would always be equal.
    for (size_t i = 0; i < all.size(); i++)
        for (size_t j = i + 1; j < all.size(); j++)
            EXPECT_FALSE(all[i].second == all[j].second) << all[i].first << " and " << all[j].first;
}

// The 24 bytes both stubs and the test applications name the initrd by.
TEST(MediaDevicePath, InitrdDevicePathBytes) {
    // Two nodes follow each other. The first is a media node (04) of vendor subtype (03) with
    // length 0x0014, stored low byte first: 20 bytes, the 4-byte header plus the 16-byte GUID. The
    // second, 7F FF 04 00, ends the whole path and is 4 bytes long, which gives 20 + 4 = 24.
    const uint8_t want[24] = {0x04, 0x03, 0x14, 0x00, 0x27, 0xE4, 0x68, 0x55, 0xFC, 0x68, 0x3D, 0x4F,
                              0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC, 0x68, 0x7F, 0xFF, 0x04, 0x00};
    // The object is compared as raw memory, so padding between the GUID and the end node would
    // fail here even if each field held the right value.
    EXPECT_EQ(memcmp(&initrd_device_path, want, sizeof(want)), 0);
}

// The stub looks these up and the UKI assembler writes them, both from this one list:
// the published order, each name fitting a PE section header's 8 bytes.
TEST(UnifiedSections, NamesInTheirOrder) {
    // The position in this list is the section's index, so entries must stand in the order of the
    // enumeration and cannot be sorted or grouped.
    const char* want[] = {".ovlan", ".osrel", ".cmdline", ".initrd",  ".ucode",   ".splash",  ".dtb",
                          ".uname", ".sbat",  ".pcrsig",  ".pcrpkey", ".profile", ".dtbauto", ".hwids"};
    // Ties the list's length to the enumeration. A section added there without a name here fails
    // to compile, where otherwise the loop would read past the end of want.
    static_assert(std::size(want) == _UNIFIED_SECTION_MAX);
    for (size_t i = 0; i < _UNIFIED_SECTION_MAX; i++) {
        SCOPED_TRACE(want[i]);
        // ASSERT leaves the test on a null entry, because strlen below would dereference it.
        ASSERT_NE(unified_sections[i], nullptr);
        EXPECT_STREQ(unified_sections[i], want[i]);
        // Eight is allowed, not just seven, because a PE section name that fills the field has no
        // NUL. Names such as .cmdline and .pcrpkey use all 8 bytes.
        EXPECT_LE(strlen(unified_sections[i]), 8u);
    }
    // The table has one entry more than the enumeration has sections. This null ends it, so code
    // can walk the names without knowing the count.
    EXPECT_EQ(unified_sections[_UNIFIED_SECTION_MAX], nullptr);
    // The loop above uses plain numbers, so these two lookups check that enumerators themselves
    // lead to the right names.
    EXPECT_STREQ(unified_sections[UNIFIED_SECTION_PROFILE], ".profile");
    EXPECT_STREQ(unified_sections[UNIFIED_SECTION_DTBAUTO], ".dtbauto");
}

// An error has the top bit of the 64-bit value set and its code in the low bits:
// EFI_BUFFER_TOO_SMALL is code 5, hence 0x8000000000000005. Success is 0 and warnings are small
// numbers without that bit, so EFI_WARN_RESET_REQUIRED is plain 7 and does not count as an error.
TEST(EfiStatus, ValuesAndErrorClass) {
    struct Case {
        const char* name;
        EFI_STATUS status;
        uint64_t value;
        bool is_error;
    } cases[] = {
        {"EFI_SUCCESS", EFI_SUCCESS, 0, false},
        {"EFI_WARN_UNKNOWN_GLYPH", EFI_WARN_UNKNOWN_GLYPH, 1, false},
        {"EFI_WARN_RESET_REQUIRED", EFI_WARN_RESET_REQUIRED, 7, false},
        {"EFI_LOAD_ERROR", EFI_LOAD_ERROR, 0x8000000000000001, true},
        {"EFI_UNSUPPORTED", EFI_UNSUPPORTED, 0x8000000000000003, true},
        {"EFI_BUFFER_TOO_SMALL", EFI_BUFFER_TOO_SMALL, 0x8000000000000005, true},
        {"EFI_NOT_FOUND", EFI_NOT_FOUND, 0x800000000000000E, true},
        {"EFI_ALREADY_STARTED", EFI_ALREADY_STARTED, 0x8000000000000014, true},
        {"EFI_CRC_ERROR", EFI_CRC_ERROR, 0x800000000000001B, true},
        {"EFI_END_OF_FILE", EFI_END_OF_FILE, 0x800000000000001F, true},
        {"EFI_HTTP_ERROR", EFI_HTTP_ERROR, 0x8000000000000023, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status, c.value);
        // The comparison with a bool requires EFI_ERROR to yield exactly 0 or 1; returning the
        // masked top bit would fail.
        EXPECT_EQ(EFI_ERROR(c.status), c.is_error);
    }
}

// Each field is read back from a pattern written at its published offset into a block
// whose other bytes are filler, so a field that is misplaced, too narrow or too wide
// reads a different value.
TEST(BootParams, FieldsReadThePublishedBytes) {
    struct Case {
        const char* name;
        // Array elements have their offsets spelled out as base + index * element size + field
        // offset. For e820_table[1].length that is 0x2D0 + 20 + 8 = 0x2EC, which holds only if the
        // entries are packed to 20 bytes; padding them to 24 would move it to 0x2F0.
        size_t offset;
        size_t width;
        // The lambdas made by F capture nothing, so they convert to this plain function pointer.
        // Widening to uint64_t lets one table serve fields of 1, 2, 4 and 8 bytes.
        uint64_t (*read)(const boot_params&);
    } cases[] = {
#define F(field, offset, width) {#field, offset, width, [](const boot_params& bp) -> uint64_t { return bp.field; }}
        F(screen_info.orig_x, 0x000, 1),
        F(screen_info.ext_mem_k, 0x002, 2),
        F(screen_info.orig_video_mode, 0x006, 1),
        F(screen_info.orig_video_cols, 0x007, 1),
        F(screen_info.flags, 0x008, 1),
        F(screen_info.orig_video_lines, 0x00E, 1),
        F(screen_info.orig_video_isVGA, 0x00F, 1),
        F(screen_info.lfb_width, 0x012, 2),
        F(screen_info.lfb_depth, 0x016, 2),
        F(screen_info.lfb_base, 0x018, 4),
        F(screen_info.lfb_size, 0x01C, 4),
        F(screen_info.lfb_linelength, 0x024, 2),
        F(screen_info.rsvd_pos, 0x02D, 1),
        F(screen_info.pages, 0x032, 2),
        F(screen_info.capabilities, 0x036, 4),
        F(screen_info.ext_lfb_base, 0x03A, 4),
        F(tboot_addr, 0x058, 8),
        F(ist_info[3], 0x06C, 4),
        F(acpi_rsdp_addr, 0x070, 8),
        F(ext_ramdisk_image, 0x0C0, 4),
        F(ext_ramdisk_size, 0x0C4, 4),
        F(ext_cmd_line_ptr, 0x0C8, 4),
        F(cc_blob_address, 0x13C, 4),
        F(efi_info.loader_signature, 0x1C0, 4),
        F(efi_info.system_table_lo, 0x1C4, 4),
        F(efi_info.desc_size, 0x1C8, 4),
        F(efi_info.desc_version, 0x1CC, 4),
        F(efi_info.map_lo, 0x1D0, 4),
        F(efi_info.map_size, 0x1D4, 4),
        F(efi_info.system_table_hi, 0x1D8, 4),
        F(efi_info.map_hi, 0x1DC, 4),
        F(alt_mem_k, 0x1E0, 4),
        F(scratch, 0x1E4, 4),
        F(e820_entries, 0x1E8, 1),
        F(eddbuf_entries, 0x1E9, 1),
        F(edd_mbr_sig_buf_entries, 0x1EA, 1),
        F(kbd_status, 0x1EB, 1),
        F(secure_boot, 0x1EC, 1),
        F(sentinel, 0x1EF, 1),
        F(hdr.setup_sects, 0x1F1, 1),
        F(hdr.root_flags, 0x1F2, 2),
        F(hdr.syssize, 0x1F4, 4),
        F(hdr.vid_mode, 0x1FA, 2),
        F(hdr.boot_flag, 0x1FE, 2),
        F(hdr.jump[1], 0x201, 1),
        F(hdr.header, 0x202, 4),
        F(hdr.version, 0x206, 2),
        F(hdr.kernel_version, 0x20E, 2),
        F(hdr.type_of_loader, 0x210, 1),
        F(hdr.loadflags, 0x211, 1),
        F(hdr.code32_start, 0x214, 4),
        F(hdr.ramdisk_image, 0x218, 4),
        F(hdr.ramdisk_size, 0x21C, 4),
        F(hdr.heap_end_ptr, 0x224, 2),
        F(hdr.cmd_line_ptr, 0x228, 4),
        F(hdr.initrd_addr_max, 0x22C, 4),
        F(hdr.kernel_alignment, 0x230, 4),
        F(hdr.relocatable_kernel, 0x234, 1),
        F(hdr.min_alignment, 0x235, 1),
        F(hdr.xloadflags, 0x236, 2),
        F(hdr.cmdline_size, 0x238, 4),
        F(hdr.hardware_subarch_data, 0x240, 8),
        F(hdr.payload_offset, 0x248, 4),
        F(hdr.payload_length, 0x24C, 4),
        F(hdr.setup_data, 0x250, 8),
        F(hdr.pref_address, 0x258, 8),
        F(hdr.init_size, 0x260, 4),
        F(hdr.handover_offset, 0x264, 4),
        F(hdr.kernel_info_offset, 0x268, 4),
        F(edd_mbr_sig_buffer[15], 0x2CC, 4),
        F(e820_table[0].base, 0x2D0, 8),
        F(e820_table[1].length, 0x2D0 + 20 + 8, 8),
        F(e820_table[127].type, 0x2D0 + 127 * 20 + 16, 4),
        F(eddbuf[0].drive, 0xD00, 1),
        F(eddbuf[5].legacy_cylinders, 0xD00 + 5 * 82 + 4, 2),
#undef F
    };
    // The bytes all differ from each other and from the filler, so a shifted read cannot match.
    // Each also has its high bit set: a field declared signed would be sign-extended when widened,
    // and 0x81 would come back as 0xFFFFFFFFFFFFFF81.
    const uint8_t pattern[8] = {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before the copy into raw, which would write past the array if an offset in the
        // table were too large.
        ASSERT_LE(c.offset + c.width, sizeof(boot_params));
        uint8_t raw[sizeof(boot_params)];
        memset(raw, 0x5A, sizeof(raw));
        memcpy(raw + c.offset, pattern, c.width);
        uint64_t want = 0;
        // Builds the little-endian value from its highest byte down. For width 2 it takes 0x92,
        // then shifts and adds 0x81, giving 0x9281. Testing i before decrementing it ends the loop
        // at zero without the unsigned counter wrapping into the body.
        for (size_t i = c.width; i-- > 0;)
            want = (want << 8) | pattern[i];

        boot_params bp;
        // Copying into a real object avoids casting the byte array, which need not have the
        // alignment of boot_params.
        memcpy(&bp, raw, sizeof(bp));
        // For a 2-byte field expecting 0x9281, a 1-byte declaration would read 0x81 and a 4-byte
        // one 0x5A5A9281.
        EXPECT_EQ(c.read(bp), want);
    }
}

// The magic numbers are compared as little-endian u32 loads of the bytes in the image.
TEST(BootParams, SignaturesSpellTheirTexts) {
    struct Case {
        uint32_t value;
        const char* text;
    } cases[] = {
        {SETUP_HEADER_MAGIC, "HdrS"},
        {EFI64_LOADER_SIGNATURE, "EL64"},
        {EFI32_LOADER_SIGNATURE, "EL32"},
        {KERNEL_INFO_MAGIC, "OToP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t loaded;
        // Copies the four letters without the string's NUL. "HdrS" is 48 64 72 53 in memory and
        // loads as 0x53726448 on the little-endian host, so a constant written in reading order
        // would not match.
        memcpy(&loaded, c.text, sizeof(loaded));
        EXPECT_EQ(loaded, c.value);
    }
}

// The same check for the 64-bit table signatures: "IBI SYST" loads as 0x5453595320494249, its last
// letter in the highest byte.
TEST(EfiTables, SignaturesSpellTheirTexts) {
    struct Case {
        uint64_t value;
        const char* text;
    } cases[] = {
        {EFI_SYSTEM_TABLE_SIGNATURE, "IBI SYST"},
        {EFI_BOOT_SERVICES_SIGNATURE, "BOOTSERV"},
        {EFI_RUNTIME_SERVICES_SIGNATURE, "RUNTSERV"},
        {DXE_SERVICES_SIGNATURE, "DXE_SERV"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t loaded;
        // Reads exactly eight characters, so each text must be that long; the space in "IBI SYST"
        // counts.
        memcpy(&loaded, c.text, sizeof(loaded));
        EXPECT_EQ(loaded, c.value);
    }
}

}  // namespace
