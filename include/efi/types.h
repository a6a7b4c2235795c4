#pragma once
// Base types of the UEFI binding for x86-64.
//
// These headers are compiled three ways: into the PE image (x86_64-unknown-windows-msvc,
// where `long` is 32 bits and the Microsoft x64 convention is the default), into
// freestanding ELF code, and into host tests on Linux that call a fake firmware. Only
// fixed-width types are used so that every build sees one layout, and EFIAPI pins the
// firmware's calling convention in all of them.
//
// Pointers that the firmware only reads are declared const; that changes no ABI and lets
// callers pass constant GUIDs, literal names and read-only buffers without casts.
//
// One more build is 32-bit: the test loader for 32-bit firmware (tests/fixtures/ia32-loader)
// takes the fixed-width types, GUIDs and status values from here. UINTN, and with it every
// table of the x86-64 binding, is left undefined there; that loader reads the firmware's
// tables in their 32-bit layouts (efi32.h) and calls the firmware with the C convention.

#include <stddef.h>
#include <stdint.h>

#if defined(__i386__)
#define EFIAPI
#else
#define EFIAPI __attribute__((ms_abi))
#endif

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
typedef uint8_t BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

typedef UINT64 EFI_STATUS;
typedef VOID* EFI_HANDLE;
typedef VOID* EFI_EVENT;
typedef UINT64 EFI_LBA;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

#if !defined(__i386__)
typedef uint64_t UINTN;
typedef int64_t INTN;
typedef UINTN EFI_TPL;
static_assert(sizeof(UINTN) == 8 && sizeof(INTN) == 8);
static_assert(sizeof(VOID*) == 8, "the x86-64 binding has 64-bit pointers");
#endif
static_assert(sizeof(CHAR16) == 2 && sizeof(BOOLEAN) == 1 && sizeof(CHAR8) == 1);

struct EFI_GUID {
    UINT32 Data1;
    UINT16 Data2;
    UINT16 Data3;
    UINT8 Data4[8];

    friend constexpr bool operator==(const EFI_GUID&, const EFI_GUID&) = default;
};
static_assert(sizeof(EFI_GUID) == 16);
static_assert(offsetof(EFI_GUID, Data1) == 0);
static_assert(offsetof(EFI_GUID, Data2) == 4);
static_assert(offsetof(EFI_GUID, Data3) == 6);
static_assert(offsetof(EFI_GUID, Data4) == 8);

namespace efi_guid_text {
// Never defined and not constexpr: reaching it while a GUID literal is evaluated stops
// the build, so a mistyped GUID cannot compile.
void malformed_guid_text();

constexpr UINT8 hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return static_cast<UINT8>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<UINT8>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<UINT8>(c - 'A' + 10);
    malformed_guid_text();
    return 0;
}

constexpr UINT64 hex_field(const char* text, size_t first, size_t count) {
    UINT64 value = 0;
    for (size_t i = first; i < first + count; i++)
        value = (value << 4) | hex_digit(text[i]);
    return value;
}
}  // namespace efi_guid_text

// A GUID from its printed form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", so that constants
// can be written exactly as the standards print them. The first three groups are the
// little-endian Data1..Data3 fields; the last two are the Data4 bytes in order.
consteval EFI_GUID efi_guid(const char (&text)[37]) {
    if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-' || text[36] != '\0')
        efi_guid_text::malformed_guid_text();
    EFI_GUID guid{
        static_cast<UINT32>(efi_guid_text::hex_field(text, 0, 8)),
        static_cast<UINT16>(efi_guid_text::hex_field(text, 9, 4)),
        static_cast<UINT16>(efi_guid_text::hex_field(text, 14, 4)),
        {},
    };
    guid.Data4[0] = static_cast<UINT8>(efi_guid_text::hex_field(text, 19, 2));
    guid.Data4[1] = static_cast<UINT8>(efi_guid_text::hex_field(text, 21, 2));
    for (size_t i = 0; i < 6; i++)
        guid.Data4[2 + i] = static_cast<UINT8>(efi_guid_text::hex_field(text, 24 + 2 * i, 2));
    return guid;
}

struct EFI_TABLE_HEADER {
    UINT64 Signature;
    UINT32 Revision;
    UINT32 HeaderSize;
    UINT32 CRC32;
    UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 0x18);
static_assert(offsetof(EFI_TABLE_HEADER, Signature) == 0x00);
static_assert(offsetof(EFI_TABLE_HEADER, Revision) == 0x08);
static_assert(offsetof(EFI_TABLE_HEADER, HeaderSize) == 0x0C);
static_assert(offsetof(EFI_TABLE_HEADER, CRC32) == 0x10);
static_assert(offsetof(EFI_TABLE_HEADER, Reserved) == 0x14);
