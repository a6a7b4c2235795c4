// Hardware-ID matching: the machine's SMBIOS strings into computer hardware IDs, the
// ".hwids" records searched for them, and a ".dtbauto" candidate judged by the record
// chosen, or by the firmware's own devicetree when it has one.
// Input: one control byte (bit 0: the firmware publishes a devicetree, the blob below;
// bit 1: no SMBIOS table), six NUL-terminated SMBIOS strings (manufacturer, product,
// SKU, family, baseboard manufacturer, baseboard product; the input's bytes as they are,
// UTF-8 or not), a u16 n, n bytes of ".hwids", then a devicetree blob (the candidate, and
// the firmware's with bit 0). Each lies in a buffer of exactly its size; the firmware's
// devicetree holds at least its header and the totalsize that header declares (a table
// shorter than that is the firmware's fault; one of more than 1 MiB is not published).
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "boot/efi-globals.h"
#include "boot/hwids.h"
#include "efi/guids.h"
#include "fake_firmware/smbios.h"
#include "fuzz_input.h"
#include "stub_firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    uint8_t control = in.take<uint8_t>();
    std::string strings[6];
    for (auto& s : strings)
        s = in.take_string();
    uint16_t n = in.take<uint16_t>();
    std::vector<uint8_t> hwids = exact_copy(in.take_bytes(n));
    std::vector<uint8_t> dtb = exact_copy(in.rest());

    StubFirmware firmware;
    chid_smbios_cache_reset();
    if (!(control & 2))
        firmware.fw().module<fake_firmware::Smbios>().publish(fake_firmware::SmbiosBuilder()
                                                                  .system_information(strings[0], strings[1],
                                                                                      strings[2], strings[3])
                                                                  .baseboard(strings[4], strings[5])
                                                                  .build());
    std::vector<uint8_t> firmware_dtb;
    if (control & 1) {
        uint32_t totalsize = 0;
        ByteView(dtb.data(), dtb.size()).read_be(4, &totalsize);
        if (totalsize <= (1u << 20)) {
            firmware_dtb = dtb;
            firmware_dtb.resize(std::max<size_t>({firmware_dtb.size(), 40, totalsize}));
            firmware.fw().install_configuration_table(EFI_DTB_TABLE_GUID, firmware_dtb.data());
        }
    }

    for (const auto& s : strings) {
        char16_t* field = chid_smbios_field(s.c_str());
        if (!field)
            fuzz_fail("no field text");
        BS->FreePool(field);
    }

    ByteView table(hwids.data(), hwids.size());
    const hwids_record* record = nullptr;
    EFI_STATUS err = chid_match(table, &record);
    if (err == EFI_SUCCESS) {
        auto at = reinterpret_cast<const uint8_t*>(record) - hwids.data();
        // A record chosen lies wholly inside the table, at a record boundary, with more of
        // the table behind it.
        if (!record || at < 0 || at % sizeof(hwids_record) || static_cast<size_t>(at) + sizeof(hwids_record) >= hwids.size())
            fuzz_fail("a record chosen outside the table");
        if (record->descriptor != HWIDS_DESCRIPTOR_DEVICETREE)
            fuzz_fail("a record of another kind chosen");
    } else if (record) {
        fuzz_fail("a record given back with a failure");
    }
    if (!dtb.empty())
        pe_use_this_dtb(ByteView(dtb.data(), dtb.size()), 0, record, table);
    return 0;
}
