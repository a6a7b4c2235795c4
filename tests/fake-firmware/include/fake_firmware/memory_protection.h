#pragma once
// The two firmware interfaces through which page protection is changed:
//   DxeServices     the PI DXE services table (a configuration table with the "DXE_SERV"
//                   signature) with a GCD memory-space map of the test's descriptors;
//                   GetMemorySpaceDescriptor answers from it, SetMemorySpaceAttributes
//                   splits it and records the call ("Dxe.GetMemorySpaceDescriptor",
//                   "Dxe.SetMemorySpaceAttributes"). Every other service is unsupported.
//   MemoryAttribute EFI_MEMORY_ATTRIBUTE_PROTOCOL recording its Set/Clear calls
//                   ("MemoryAttribute.SetMemoryAttributes", ...).

#include <stdint.h>

#include <vector>

#include "efi/protocols/dxe_services.h"
#include "efi/protocols/memory_attribute.h"
#include "fake_firmware/firmware.h"

namespace fake_firmware {

struct GcdDescriptor {
    EFI_PHYSICAL_ADDRESS base;
    UINT64 length;                       // a descriptor of length 0 answers for its base only
    EFI_GCD_MEMORY_TYPE type = EfiGcdMemoryTypeSystemMemory;
    UINT64 attributes = EFI_MEMORY_WB;
    UINT64 capabilities = EFI_MEMORY_UC | EFI_MEMORY_WB | EFI_MEMORY_RP | EFI_MEMORY_XP | EFI_MEMORY_RO;
};

struct AttributeCall {
    EFI_PHYSICAL_ADDRESS base;
    UINT64 length;
    UINT64 attributes;
    bool operator==(const AttributeCall&) const = default;
};

class DxeServices : public Module {
public:
    explicit DxeServices(FakeFirmware& fw);
    ~DxeServices() override;
    // Installs the table (under EFI_DXE_SERVICES_TABLE_GUID) with this map, in address order.
    EFI_DXE_SERVICES* install(std::vector<GcdDescriptor> map);
    EFI_DXE_SERVICES* table() { return table_; }
    const std::vector<GcdDescriptor>& map() const { return map_; }
    const std::vector<AttributeCall>& set_calls() const { return set_calls_; }
    // SetMemorySpaceAttributes answers this status from now on (success: applies the change).
    void set_attributes_status(EFI_STATUS status) { set_status_ = status; }

    EFI_STATUS descriptor(EFI_PHYSICAL_ADDRESS address, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* out) const;
    EFI_STATUS set_attributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes);

private:
    void split_at(EFI_PHYSICAL_ADDRESS address);
    EFI_DXE_SERVICES* table_ = nullptr;
    std::vector<GcdDescriptor> map_;
    std::vector<AttributeCall> set_calls_;
    EFI_STATUS set_status_ = EFI_SUCCESS;
};

class MemoryAttribute : public Module {
public:
    explicit MemoryAttribute(FakeFirmware& fw);
    EFI_MEMORY_ATTRIBUTE_PROTOCOL* install();   // on a new handle
    EFI_MEMORY_ATTRIBUTE_PROTOCOL* protocol() { return &self_.protocol; }
    const std::vector<AttributeCall>& set_calls() const { return set_calls_; }
    const std::vector<AttributeCall>& clear_calls() const { return clear_calls_; }

    EFI_STATUS record(bool set, EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes);
    static MemoryAttribute& from(EFI_MEMORY_ATTRIBUTE_PROTOCOL* protocol);

private:
    struct Self {
        EFI_MEMORY_ATTRIBUTE_PROTOCOL protocol;
        MemoryAttribute* owner;
    };
    Self self_;
    std::vector<AttributeCall> set_calls_;
    std::vector<AttributeCall> clear_calls_;
};

}  // namespace fake_firmware
