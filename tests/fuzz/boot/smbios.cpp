// SMBIOS through the configuration tables: the entry points, the structure table walk,
// structure strings, the OEM-string lookup and the command-line extra taken from it.
// Input: one control byte (bit 0: publish the 64-bit "_SM3_" entry point, bit 1: the
// 32-bit "_SM_" one), the 64-bit entry point (24 bytes), the 32-bit one (31 bytes), then
// the structure table. Each entry point's address and length fields are set to the
// table's place and size: a table shorter than its entry point says is the firmware's
// fault, not the reader's. Entry points and table lie in firmware pool of exactly their
// size below 4 GiB, where the sanitizer sees a read past their end.
#include <string.h>

#include "boot/cmdline.h"
#include "boot/efi-globals.h"
#include "boot/ownership.h"
#include "boot/smbios.h"
#include "efi/guids.h"
#include "efi/protocols/smbios.h"
#include "fuzz_input.h"
#include "stub_firmware.h"

namespace {

void* pool_copy(ByteView bytes)
{
    void* p = nullptr;
    if (BS->AllocatePool(EfiRuntimeServicesData, bytes.size, &p) != EFI_SUCCESS)
        fuzz_fail("no pool for the table");
    if (bytes.size)
        memcpy(p, bytes.data, bytes.size);
    return p;
}

// Every string of the structure, as the hardware-ID and OEM-string readers ask for them.
void read_strings(uint8_t type, size_t min_length)
{
    size_t left;
    const EFI_SMBIOS_TABLE_HEADER* s = smbios_table_find(type, min_length, &left);
    if (!s)
        return;
    if (left < s->Length)
        fuzz_fail("a structure found is longer than the table left");
    const char* end = reinterpret_cast<const char*>(s) + left;
    smbios_get_string(s, 0, left);
    // Strings are numbered without gaps: after the first one missing there is none.
    for (size_t n = 1; n < 256; n++) {
        const char* text = smbios_get_string(s, n, left);
        if (!text)
            break;
        if (text < reinterpret_cast<const char*>(s) + s->Length || text >= end)
            fuzz_fail("a string lies outside the structure's string set");
        if (strnlen(text, static_cast<size_t>(end - text)) == static_cast<size_t>(end - text))
            fuzz_fail("a string has no NUL inside the table");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    uint8_t control = in.take<uint8_t>();
    SMBIOS_TABLE_3_0_ENTRY_POINT entry64 = in.take<SMBIOS_TABLE_3_0_ENTRY_POINT>();
    SMBIOS_TABLE_ENTRY_POINT entry32 = in.take<SMBIOS_TABLE_ENTRY_POINT>();
    ByteView table_bytes = in.rest();

    StubFirmware firmware;
    void* table = pool_copy(table_bytes);
    void* published[2] = {};
    if (control & 1) {
        entry64.TableAddress = reinterpret_cast<uintptr_t>(table);
        entry64.TableMaximumSize = static_cast<UINT32>(table_bytes.size);
        published[0] = pool_copy(ByteView(&entry64, sizeof entry64));
        firmware.fw().install_configuration_table(SMBIOS3_TABLE_GUID, published[0]);
    }
    if (control & 2) {
        entry32.TableAddress = static_cast<UINT32>(reinterpret_cast<uintptr_t>(table));
        entry32.TableLength = static_cast<UINT16>(table_bytes.size > 0xFFFF ? 0xFFFF : table_bytes.size);
        published[1] = pool_copy(ByteView(&entry32, sizeof entry32));
        firmware.fw().install_configuration_table(SMBIOS_TABLE_GUID, published[1]);
    }

    for (uint8_t type : {0, 1, 2, 3, 4, 11, 127})
        for (size_t min_length : {5, 27})
            read_strings(type, min_length);
    smbios_find_oem_string(SMBIOS_CMDLINE_EXTRA_KEY);
    smbios_find_oem_string("k");

    PoolPtr<char16_t> cmdline;
    int measured = -1;
    cmdline_append_smbios_extra(&cmdline, &measured);

    for (void* p : published)
        if (p)
            BS->FreePool(p);
    BS->FreePool(table);
    return 0;
}
