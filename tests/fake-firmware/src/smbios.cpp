/*
 * Builds SMBIOS tables for tests and publishes them the way firmware does. SmbiosBuilder collects
 * structures and joins them into one byte table; Smbios::publish copies that table into firmware
 * memory, indexes it and announces it through entry points and a protocol. The GetNext service
 * then walks the index, so publish has to run first for it to find anything. Records returned to
 * clients point straight into the published table.
 */
#include "fake_firmware/smbios.h"

#include <string.h>

#include <stdexcept>

#include "efi/guids.h"

namespace fake_firmware {

namespace {

const Service kAdd{"Smbios.Add", Category::Boot, true, EFI_OUT_OF_RESOURCES};
const Service kUpdateString{"Smbios.UpdateString", Category::Boot, true, EFI_OUT_OF_RESOURCES};
const Service kRemove{"Smbios.Remove", Category::Boot, true, EFI_INVALID_PARAMETER};
const Service kGetNext{"Smbios.GetNext", Category::Boot, true, EFI_NOT_FOUND};

// Adding, updating and removing all end here, so the published table cannot be changed through the
// protocol.
EFI_STATUS unsupported() {
    active().calls().note_unsupported();
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI smbios_add(const EFI_SMBIOS_PROTOCOL*, EFI_HANDLE, EFI_SMBIOS_HANDLE*, EFI_SMBIOS_TABLE_HEADER*) {
    FAKE_FW_ENTER(kAdd);
    return unsupported();
}
EFI_STATUS EFIAPI smbios_update_string(const EFI_SMBIOS_PROTOCOL*, EFI_SMBIOS_HANDLE*, UINTN*, const CHAR8*) {
    FAKE_FW_ENTER(kUpdateString);
    return unsupported();
}
EFI_STATUS EFIAPI smbios_remove(const EFI_SMBIOS_PROTOCOL*, EFI_SMBIOS_HANDLE) {
    FAKE_FW_ENTER(kRemove);
    return unsupported();
}
EFI_STATUS EFIAPI smbios_get_next(const EFI_SMBIOS_PROTOCOL* This, EFI_SMBIOS_HANDLE* SmbiosHandle,
                                  EFI_SMBIOS_TYPE* Type, EFI_SMBIOS_TABLE_HEADER** Record, EFI_HANDLE* ProducerHandle) {
    FAKE_FW_ENTER(kGetNext);
    if (!This)
        return EFI_INVALID_PARAMETER;
    return Smbios::from(This).get_next(SmbiosHandle, Type, Record, ProducerHandle);
}

// Returns the value that makes the bytes add up to 0 modulo 256. Bytes summing to 0x130 leave
// 0x30, so the result is 0xD0. The checksum field itself must be zero during the calculation.
uint8_t checksum(const void* p, size_t n) {
    uint8_t sum = 0;
    for (size_t i = 0; i < n; i++)
        sum = static_cast<uint8_t>(sum + static_cast<const uint8_t*>(p)[i]);
    return static_cast<uint8_t>(-sum);
}

}  // namespace

// Lays out one structure: a four-byte header, the formatted area, then the strings, each ended by
// a zero. The strings are referred to by number from the formatted area, so their order must match
// the numbers placed there.
SmbiosBuilder& SmbiosBuilder::add(UINT8 type, std::vector<uint8_t> formatted, std::vector<std::string> strings) {
    // The length field is one byte and includes the header, which leaves at most 251 bytes for the
    // formatted area.
    if (formatted.size() + 4 > 0xFF)
        throw std::invalid_argument("SMBIOS formatted area too long");
    // The handle is the structure's position, so handles run 0, 1, 2 in the order of the add
    // calls. It is stored low byte first.
    UINT16 handle = static_cast<UINT16>(structures_.size());
    std::vector<uint8_t> s = {type, static_cast<uint8_t>(formatted.size() + 4), static_cast<uint8_t>(handle),
                              static_cast<uint8_t>(handle >> 8)};
    s.insert(s.end(), formatted.begin(), formatted.end());
    for (const auto& str : strings) {
        s.insert(s.end(), str.begin(), str.end());
        s.push_back(0);
    }
    // The string area must end in two zeros. With strings, the last terminator and the final zero
    // form the pair: "A" and "B" become 41 00 42 00 00. Without strings this extra zero supplies
    // the first of them.
    if (strings.empty())
        s.push_back(0);
    s.push_back(0);
    structures_.push_back(std::move(s));
    return *this;
}

SmbiosBuilder& SmbiosBuilder::system_information(const std::string& manufacturer, const std::string& product,
                                                 const std::string& sku, const std::string& family) {
    // The offsets are those of the SMBIOS structure, counted from its start. The vector leaves out
    // the header, hence the minus 4 here and in string_field.
    std::vector<uint8_t> f(0x1B - 4, 0);
    std::vector<std::string> strings;
    auto string_field = [&](size_t offset, const std::string& text) {
        // An empty text keeps number 0, which means no string, and takes up no number. If
        // manufacturer is empty, product becomes string 1.
        if (text.empty())
            return;
        strings.push_back(text);
        f[offset - 4] = static_cast<uint8_t>(strings.size());
    };
    string_field(0x04, manufacturer);
    string_field(0x05, product);
    string_field(0x19, sku);
    string_field(0x1A, family);
    return add(SMBIOS_TYPE_SYSTEM_INFORMATION, f, strings);
}

SmbiosBuilder& SmbiosBuilder::baseboard(const std::string& manufacturer, const std::string& product) {
    // 15 bytes in all, so 11 after the header. The first two hold string numbers 1 and 2, matching
    // the order of the list passed to add.
    std::vector<uint8_t> f(0x0F - 4, 0);
    f[0] = 1;
    f[1] = 2;
    return add(SMBIOS_TYPE_BASEBOARD_INFORMATION, f, {manufacturer, product});
}

SmbiosBuilder& SmbiosBuilder::oem_strings(const std::vector<std::string>& strings) {
    return add(SMBIOS_TYPE_OEM_STRINGS, {static_cast<uint8_t>(strings.size())}, strings);
}

std::vector<uint8_t> SmbiosBuilder::build(bool end) const {
    std::vector<uint8_t> out;
    for (const auto& s : structures_)
        out.insert(out.end(), s.begin(), s.end());
    if (end) {
        // The end marker takes the next free handle. Its length is 4, as it has a header and no
        // formatted data, and two zeros close its empty string area. Passing false leaves the
        // marker out.
        UINT16 handle = static_cast<UINT16>(structures_.size());
        uint8_t eot[6] = {SMBIOS_TYPE_END_OF_TABLE, 4, static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8),
                          0, 0};
        out.insert(out.end(), eot, eot + 6);
    }
    return out;
}

// The version given here stands until publish replaces it with the one from the options.
Smbios::Smbios(FakeFirmware& fw) : Module(fw) {
    self_.owner = this;
    self_.protocol = EFI_SMBIOS_PROTOCOL{smbios_add, smbios_update_string, smbios_remove, smbios_get_next, 3, 2};
}

Smbios& Smbios::from(const EFI_SMBIOS_PROTOCOL* protocol) {
    return *reinterpret_cast<const Self*>(protocol)->owner;
}

void Smbios::publish(const std::vector<uint8_t>& table, const SmbiosPublish& options) {
    table_size_ = table.size();
    table_ = static_cast<uint8_t*>(fw_.memory().firmware_allocate(EfiRuntimeServicesData, table.size()));
    memcpy(table_, table.data(), table.size());

    // Index the structures for GetNext (the table is the test's own, so a malformed one
    // only ends the index early).
    records_.clear();
    UINT16 max_structure = 0;
    // Each pass needs a full header. A length below 4 would not even cover that header, so the
    // walk stops there instead of trusting it to find the next structure.
    for (size_t at = 0; at + 4 <= table_size_;) {
        UINT8 length = table_[at + 1];
        if (length < 4 || at + length > table_size_)
            break;
        size_t end = at + length;
        // Looks for the double zero that ends the strings, starting right after the formatted
        // area. A six-byte end marker at offset 100 starts at 104, finds the pair at once, and
        // ends at 106.
        while (end + 1 < table_size_ && !(table_[end] == 0 && table_[end + 1] == 0))
            end++;
        end += 2;
        // If the table stops without a double zero, end comes out one past its size and the
        // unfinished structure is not indexed.
        if (end > table_size_)
            break;
        records_.push_back(Record{at, table_[at], static_cast<UINT16>(table_[at + 2] | (table_[at + 3] << 8))});
        // Counts the strings as well as the formatted area, which is what the 32-bit entry point
        // reports as its largest structure.
        max_structure = std::max<UINT16>(max_structure, static_cast<UINT16>(end - at));
        at = end;
    }

    if (options.entry64) {
        entry64_ = static_cast<SMBIOS_TABLE_3_0_ENTRY_POINT*>(
            fw_.memory().firmware_allocate(EfiRuntimeServicesData, sizeof(SMBIOS_TABLE_3_0_ENTRY_POINT)));
        SMBIOS_TABLE_3_0_ENTRY_POINT e{};
        memcpy(e.AnchorString, "_SM3_", 5);
        e.EntryPointLength = sizeof(e);
        e.MajorVersion = options.major;
        e.MinorVersion = options.minor;
        e.EntryPointRevision = 1;
        e.TableMaximumSize = static_cast<UINT32>(table_size_);
        e.TableAddress = reinterpret_cast<uintptr_t>(table_);
        // Must come after the other fields are set; e{} has left the checksum byte at zero, as the
        // sum requires.
        e.EntryPointStructureChecksum = checksum(&e, sizeof(e));
        *entry64_ = e;
        fw_.install_configuration_table(SMBIOS3_TABLE_GUID, entry64_);
    }
    if (options.entry32) {
        entry32_ = static_cast<SMBIOS_TABLE_ENTRY_POINT*>(
            fw_.memory().firmware_allocate(EfiRuntimeServicesData, sizeof(SMBIOS_TABLE_ENTRY_POINT)));
        SMBIOS_TABLE_ENTRY_POINT e{};
        memcpy(e.AnchorString, "_SM_", 4);
        e.EntryPointLength = sizeof(e);
        // The 32-bit entry point reports at most version 2.8. Options of 3.2 become 2.8, and the
        // BCD byte below becomes 0x28.
        e.MajorVersion = std::min<UINT8>(options.major, 2);
        e.MinorVersion = options.major > 2 ? 8 : options.minor;
        e.MaxStructureSize = max_structure;
        memcpy(e.IntermediateAnchorString, "_DMI_", 5);
        e.TableLength = static_cast<UINT16>(table_size_);
        e.TableAddress = static_cast<UINT32>(reinterpret_cast<uintptr_t>(table_));
        e.NumberOfSmbiosStructures = static_cast<UINT16>(records_.size());
        e.SmbiosBcdRevision = static_cast<UINT8>((e.MajorVersion << 4) | (e.MinorVersion & 0xF));
        // This inner sum covers the 15 bytes from the "_DMI_" anchor at offset 0x10. It has to be
        // set before the outer checksum, which includes this byte.
        e.IntermediateChecksum = checksum(reinterpret_cast<uint8_t*>(&e) + 0x10, 0x0F);
        e.EntryPointStructureChecksum = checksum(&e, sizeof(e));
        *entry32_ = e;
        fw_.install_configuration_table(SMBIOS_TABLE_GUID, entry32_);
    }
    self_.protocol.MajorVersion = options.major;
    self_.protocol.MinorVersion = options.minor;
    // Publishing again reuses the existing handle and just updates the version in place, so
    // clients do not see a second protocol.
    if (!handle_)
        handle_ = fw_.protocols().add(nullptr, EFI_SMBIOS_PROTOCOL_GUID, &self_.protocol);
}

EFI_STATUS Smbios::get_next(EFI_SMBIOS_HANDLE* handle, const EFI_SMBIOS_TYPE* type, EFI_SMBIOS_TABLE_HEADER** record,
                            EFI_HANDLE* producer) const {
    if (!handle || !record)
        return EFI_INVALID_PARAMETER;
    size_t i = 0;
    // The reserved value starts from the beginning. Any other handle must be in the index, and the
    // search goes on after it; an unknown handle fails and is left unchanged.
    if (*handle != SMBIOS_HANDLE_PI_RESERVED) {
        while (i < records_.size() && records_[i].handle != *handle)
            i++;
        if (i == records_.size())
            return EFI_NOT_FOUND;
        i++;
    }
    // Example with types 1, 2, 11 and handles 0, 1, 2: asking for type 2 from the start returns
    // handle 1. Asking again from there finds nothing and sets the handle back to the reserved
    // value, so the next call would start over.
    for (; i < records_.size(); i++) {
        if (type && records_[i].type != *type)
            continue;
        *handle = records_[i].handle;
        *record = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(table_ + records_[i].offset);
        if (producer)
            *producer = handle_;
        return EFI_SUCCESS;
    }
    *handle = SMBIOS_HANDLE_PI_RESERVED;
    return EFI_NOT_FOUND;
}

}  // namespace fake_firmware
