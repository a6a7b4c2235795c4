#pragma once
// SMBIOS for tests: a builder for structure tables (type, formatted bytes, strings), and
// a module that publishes a table through the "_SM3_" and/or "_SM_" entry points as
// configuration tables and through EFI_SMBIOS_PROTOCOL's GetNext.

#include <stdint.h>

#include <string>
#include <vector>

#include "efi/protocols/smbios.h"
#include "fake_firmware/firmware.h"

namespace fake_firmware {

class SmbiosBuilder {
public:
    // A structure: `formatted` is what follows the 4-byte header (string fields hold
    // 1-based string numbers); `strings` form its string set. Handles count up from 0.
    SmbiosBuilder& add(UINT8 type, std::vector<uint8_t> formatted, std::vector<std::string> strings = {});
    // Type 1 of the SMBIOS 2.4+ layout (27 bytes): manufacturer, product, version, serial,
    // SKU and family strings.
    SmbiosBuilder& system_information(const std::string& manufacturer, const std::string& product,
                                      const std::string& sku = "", const std::string& family = "");
    // Type 2: manufacturer and product strings (8 bytes formatted length would be too short
    // for real tables; this writes the 15-byte layout).
    SmbiosBuilder& baseboard(const std::string& manufacturer, const std::string& product);
    // Type 11 with these OEM strings.
    SmbiosBuilder& oem_strings(const std::vector<std::string>& strings);
    // The table, ended by a type 127 structure unless `end` is false.
    std::vector<uint8_t> build(bool end = true) const;
    size_t count() const { return structures_.size(); }

private:
    std::vector<std::vector<uint8_t>> structures_;
};

struct SmbiosPublish {
    bool entry64 = true;
    bool entry32 = true;
    UINT8 major = 3;
    UINT8 minor = 2;
};

class Smbios : public Module {
public:
    explicit Smbios(FakeFirmware& fw);
    // Copies the table into firmware memory, installs the chosen entry points as
    // configuration tables and the SMBIOS protocol over the same structures.
    void publish(const std::vector<uint8_t>& table, const SmbiosPublish& options = {});
    const uint8_t* table() const { return table_; }
    const SMBIOS_TABLE_3_0_ENTRY_POINT* entry64() const { return entry64_; }
    const SMBIOS_TABLE_ENTRY_POINT* entry32() const { return entry32_; }
    EFI_SMBIOS_PROTOCOL* protocol() { return &self_.protocol; }

    EFI_STATUS get_next(EFI_SMBIOS_HANDLE* handle, const EFI_SMBIOS_TYPE* type, EFI_SMBIOS_TABLE_HEADER** record,
                        EFI_HANDLE* producer) const;
    static Smbios& from(const EFI_SMBIOS_PROTOCOL* protocol);

private:
    struct Self {
        EFI_SMBIOS_PROTOCOL protocol;
        Smbios* owner;
    };
    struct Record {
        size_t offset;
        UINT8 type;
        UINT16 handle;
    };
    Self self_;
    uint8_t* table_ = nullptr;
    size_t table_size_ = 0;
    SMBIOS_TABLE_3_0_ENTRY_POINT* entry64_ = nullptr;
    SMBIOS_TABLE_ENTRY_POINT* entry32_ = nullptr;
    std::vector<Record> records_;
    EFI_HANDLE handle_ = nullptr;
};

}  // namespace fake_firmware
