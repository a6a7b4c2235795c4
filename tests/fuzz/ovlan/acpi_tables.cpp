// The decompressor's reading of firmware tables (decompressor/rsdp.cpp, srat.cpp,
// efi_tables.cpp): the RSDP found through the boot parameters, the EFI configuration
// table (64- or 32-bit, or a SETUP_EFI record's), the EBDA or the BIOS area; then the
// root table it names and the SRAT's memory-affinity ranges that are not hot-pluggable.
// Input: one control byte (bits 0-2: where the RSDP lies: 0 the block's acpi_rsdp_addr,
// 1 the EFI table under the ACPI 2.0 GUID, 2 under the ACPI 1.0 GUID, 3 a 32-bit EFI
// system table's, 4 a SETUP_EFI record's table, 5 the EBDA, 6 the BIOS area, 7 nowhere;
// bit 3: the RSDP's checksums made right; bits 4-5: the command line holds nothing,
// "acpi=rsdt", "acpi=off" or "acpi_rsdp=" with the RSDP's address), a u16 slot (where in
// the EBDA or BIOS area, in 16-byte steps), the 36 bytes of the RSDP, then tables, each a
// u16 length and its bytes: the RSDT, the XSDT, then the tables their entries point at.
//
// Addresses are the harness's: the RSDP's RSDT and XSDT fields, when not 0, point at the
// first two tables; a root entry v, when not 0, at table 2 + (v - 1) modulo the rest.
// Each table's length field holds its size (at least 8 bytes), and each lies in firmware
// pool of exactly that size (the RSDP of 20 bytes below revision 2, else 36), so that the
// sanitizer sees a read beyond what the firmware declared.
#include <string.h>

#include <string>
#include <vector>

#include <bootproto/boot_params.h>
#include <efi/guids.h>

#include "acpi_checksum.h"
#include "acpi_tables.h"
#include "boot_state.h"
#include "fake_hw.h"
#include "fuzz_input.h"
#include "hw.h"
#include "kaslr_placement.h"
#include "ovlan_firmware.h"
#include "rsdp.h"
#include "srat.h"

namespace {

constexpr EFI_GUID OTHER_TABLE = efi_guid("3b8e1a4f-6d2c-4e71-9a05-c7d4e2f1b638");
constexpr uint16_t EBDA_SEGMENT = 0x9FC0;

bool valid_rsdp(const uint8_t* p, size_t room)
{
    return room >= ACPI_RSDP_V1_SIZE && memcmp(p, "RSD PTR ", 8) == 0 && acpi_checksum_ok(p, ACPI_RSDP_V1_SIZE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    uint8_t control = in.take<uint8_t>();
    unsigned where = control & 7, cmdline_kind = (control >> 4) & 3;
    uint16_t slot = in.take<uint16_t>();
    std::vector<uint8_t> rsdp(36, 0);
    ByteView rsdp_bytes = in.take_bytes(36);
    memcpy(rsdp.data(), rsdp_bytes.data, rsdp_bytes.size);
    std::vector<std::vector<uint8_t>> tables;
    while (in.left() && tables.size() < 64) {
        ByteView t = in.take_bytes(in.take<uint16_t>());
        tables.emplace_back(t.data, t.data + t.size);
        if (tables.back().size() < 8)
            tables.back().resize(8);
    }

    OvlanFirmware firmware;
    auto& fw = firmware.fw();
    EFI_BOOT_SERVICES* bs = fw.boot_services();
    auto place = [bs](const std::vector<uint8_t>& bytes) {
        void* p = nullptr;
        if (bs->AllocatePool(EfiACPIReclaimMemory, bytes.size(), &p) != EFI_SUCCESS)
            fuzz_fail("no pool for a table");
        memcpy(p, bytes.data(), bytes.size());
        return static_cast<uint8_t*>(p);
    };
    std::vector<uint8_t*> placed;
    for (auto& t : tables)
        placed.push_back(place(t));
    // Lengths, then the root tables' entries.
    for (size_t i = 0; i < tables.size(); i++) {
        uint32_t length = static_cast<uint32_t>(tables[i].size());
        memcpy(placed[i] + 4, &length, 4);
    }
    auto target = [&](uint64_t v) -> uint64_t {
        if (!v || placed.size() <= 2)
            return 0;
        return reinterpret_cast<uint64_t>(placed[2 + (v - 1) % (placed.size() - 2)]);
    };
    for (size_t root = 0; root < 2 && root < placed.size(); root++) {
        size_t entry = root ? 8 : 4;
        for (size_t at = ACPI_HEADER_SIZE; at + entry <= tables[root].size(); at += entry) {
            uint64_t v = 0;
            memcpy(&v, placed[root] + at, entry);
            v = target(v);
            memcpy(placed[root] + at, &v, entry);
        }
    }
    uint32_t rsdt = 0;
    uint64_t xsdt = 0;
    memcpy(&rsdt, rsdp.data() + 16, 4);
    memcpy(&xsdt, rsdp.data() + 24, 8);
    rsdt = rsdt && !placed.empty() ? static_cast<uint32_t>(reinterpret_cast<uint64_t>(placed[0])) : 0;
    xsdt = xsdt && placed.size() > 1 ? reinterpret_cast<uint64_t>(placed[1]) : 0;
    memcpy(rsdp.data() + 16, &rsdt, 4);
    memcpy(rsdp.data() + 24, &xsdt, 8);
    size_t rsdp_size = rsdp[15] < 2 ? 20 : 36;
    if (control & 8) {
        acpi_checksum_fix(rsdp.data(), 20, 8);
        if (rsdp_size == 36)
            acpi_checksum_fix(rsdp.data(), 36, 32);
    }
    rsdp.resize(rsdp_size);
    uint8_t* rsdp_at = place(rsdp);

    boot_params bp{};
    std::string cmdline;
    switch (cmdline_kind) {
    case 1: cmdline = "quiet acpi=rsdt"; break;
    case 2: cmdline = "acpi=off"; break;
    case 3: {
        char text[40];
        snprintf(text, sizeof text, "acpi_rsdp=%llx", static_cast<unsigned long long>(reinterpret_cast<uint64_t>(rsdp_at)));
        cmdline = text;
        break;
    }
    default: break;
    }
    uint64_t line = reinterpret_cast<uint64_t>(cmdline.c_str());
    bp.hdr.cmd_line_ptr = static_cast<uint32_t>(line);
    bp.ext_cmd_line_ptr = static_cast<uint32_t>(line >> 32);
    active_boot_params = &bp;

    uint64_t system_table = reinterpret_cast<uint64_t>(fw.system_table());
    std::vector<uint8_t*> extra;
    auto efi64 = [&](uint64_t st) {
        bp.efi_info.loader_signature = EFI64_LOADER_SIGNATURE;
        bp.efi_info.system_table_lo = static_cast<uint32_t>(st);
        bp.efi_info.system_table_hi = static_cast<uint32_t>(st >> 32);
    };
    // A configuration table in the 64-bit layout of as many entries as the system table
    // counts (the count a SETUP_EFI record's table is read with), the last one guid's.
    auto entries64 = [&](const EFI_GUID& guid, uint64_t address) {
        size_t n = fw.system_table()->NumberOfTableEntries;
        std::vector<uint8_t> t(24 * n, 0);
        for (size_t i = 0; i + 1 < n; i++)
            memcpy(t.data() + 24 * i, &OTHER_TABLE, 16);
        memcpy(t.data() + 24 * (n - 1), &guid, 16);
        memcpy(t.data() + 24 * (n - 1) + 16, &address, 8);
        extra.push_back(place(t));
        return reinterpret_cast<uint64_t>(extra.back());
    };
    setup_data* record = nullptr;
    uint8_t* low = nullptr;
    size_t low_room = 0;
    switch (where) {
    case 0:
        bp.acpi_rsdp_addr = reinterpret_cast<uint64_t>(rsdp_at);
        break;
    case 1:
    case 2:
        fw.install_configuration_table(where == 1 ? EFI_ACPI_20_TABLE_GUID : ACPI_TABLE_GUID, rsdp_at);
        efi64(system_table);
        break;
    case 3: {
        std::vector<uint8_t> t(40, 0);
        uint32_t address = static_cast<uint32_t>(reinterpret_cast<uint64_t>(rsdp_at));
        memcpy(t.data(), &OTHER_TABLE, 16);
        memcpy(t.data() + 20, &EFI_ACPI_20_TABLE_GUID, 16);
        memcpy(t.data() + 36, &address, 4);
        extra.push_back(place(t));
        std::vector<uint8_t> st(0x48, 0);
        uint32_t count = 2, table = static_cast<uint32_t>(reinterpret_cast<uint64_t>(extra.back()));
        memcpy(st.data() + 0x40, &count, 4);
        memcpy(st.data() + 0x44, &table, 4);
        extra.push_back(place(st));
        bp.efi_info.loader_signature = EFI32_LOADER_SIGNATURE;
        bp.efi_info.system_table_lo = static_cast<uint32_t>(reinterpret_cast<uint64_t>(extra.back()));
        break;
    }
    case 4: {
        fw.install_configuration_table(OTHER_TABLE, rsdp_at);
        uint64_t table = entries64(EFI_ACPI_20_TABLE_GUID, reinterpret_cast<uint64_t>(rsdp_at));
        std::vector<uint8_t> r(sizeof(setup_data) + 24, 0);
        extra.push_back(place(r));
        record = reinterpret_cast<setup_data*>(extra.back());
        record->type = SETUP_EFI;
        record->len = 24;
        memcpy(extra.back() + sizeof(setup_data) + 16, &table, 8);
        bp.hdr.setup_data = reinterpret_cast<uint64_t>(record);
        efi64(system_table);
        break;
    }
    case 5:
    case 6: {
        uint16_t segment = EBDA_SEGMENT;
        memcpy(hw::low_memory(0x40E), &segment, 2);
        uint64_t at = where == 5 ? uint64_t{EBDA_SEGMENT} * 16 + (slot % 64) * 16 : 0xE0000 + (slot % 0x2000) * 16;
        low_room = static_cast<size_t>(0x100000 - at);
        low = hw::low_memory(at);
        memcpy(low, rsdp.data(), rsdp.size() < low_room ? rsdp.size() : low_room);
        break;
    }
    default:
        break;
    }

    uint64_t found = 0;
    if (FAKE_HW_RUN(found = rsdp_find()) != fake_hw::Stop::none)
        fuzz_fail("the RSDP search halted");
    uint8_t* copy = nullptr;
    if (found && found < 0x100000) {
        // A BIOS area's RSDP: the kernel finds it there, the SRAT walk through a copy of
        // the RSDP's own size.
        const uint8_t* p = hw::low_memory(found);
        if (!valid_rsdp(p, 0x100000 - found) || found % 16)
            fuzz_fail("an RSDP found that is none");
        std::vector<uint8_t> bytes(p, p + (p[15] < 2 ? 20 : (0x100000 - found < 36 ? 0x100000 - found : 36)));
        copy = place(bytes);
        found = reinterpret_cast<uint64_t>(copy);
    } else if (found && found != reinterpret_cast<uint64_t>(rsdp_at)) {
        fuzz_fail("an RSDP found where none was placed");
    }
    if (where <= 4 && !found)
        fuzz_fail("the RSDP the firmware names was not found");
    if (where == 7 && found)
        fuzz_fail("an RSDP found where none was placed");
    bp.acpi_rsdp_addr = found;

    uint32_t count = 0;
    if (FAKE_HW_RUN(count = srat_count_immovable()) != fake_hw::Stop::none)
        fuzz_fail("the SRAT walk halted");
    if (count >= IMMOVABLE_REGIONS_MAX)
        fuzz_fail("more immovable ranges than the table holds");
    for (uint32_t i = 0; i < count; i++)
        if (immovable_regions[i].size == 0)
            fuzz_fail("an empty immovable range");

    active_boot_params = nullptr;
    fw.install_configuration_table(EFI_ACPI_20_TABLE_GUID, nullptr);
    fw.install_configuration_table(ACPI_TABLE_GUID, nullptr);
    fw.install_configuration_table(OTHER_TABLE, nullptr);
    for (uint8_t* p : placed)
        bs->FreePool(p);
    for (uint8_t* p : extra)
        bs->FreePool(p);
    bs->FreePool(rsdp_at);
    if (copy)
        bs->FreePool(copy);
    return 0;
}
