/*
 * Serves two memory-protection interfaces out of in-memory state: a DXE services table working on
 * a sorted memory map, and a memory attribute protocol that just logs requests. Calls enter
 * through free functions, which find their object through the active firmware for the DXE table
 * and through the This pointer for the protocol. Both log a set or clear request before checking
 * it, so refused calls show up too. The map must be given to install() before descriptor lookups
 * can find anything.
 */
#include "fake_firmware/memory_protection.h"

#include <string.h>

#include <algorithm>

#include "efi/guids.h"

namespace fake_firmware {

namespace {

// Low 12 bits, the offset inside a 4 KiB page. A value is page aligned when masking it gives 0:
// 0x3000 passes, 0x3800 leaves 0x800 and is refused.
constexpr UINT64 kPageMask = 0xFFF;

const Service kGetMemorySpaceDescriptor{"Dxe.GetMemorySpaceDescriptor", Category::Boot, true, EFI_NOT_FOUND};
const Service kSetMemorySpaceAttributes{"Dxe.SetMemorySpaceAttributes", Category::Boot, true, EFI_UNSUPPORTED};
const Service kGetMemoryAttributes{"MemoryAttribute.GetMemoryAttributes", Category::Boot, true, EFI_UNSUPPORTED};
const Service kSetMemoryAttributes{"MemoryAttribute.SetMemoryAttributes", Category::Boot, true, EFI_UNSUPPORTED};
const Service kClearMemoryAttributes{"MemoryAttribute.ClearMemoryAttributes", Category::Boot, true,
                                     EFI_UNSUPPORTED};

// The DXE functions receive no This pointer, so the instance has to come from the active firmware.
DxeServices& dxe() {
    return active().module<DxeServices>();
}

EFI_STATUS EFIAPI dxe_get_memory_space_descriptor(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                  EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Descriptor) {
    FAKE_FW_ENTER(kGetMemorySpaceDescriptor);
    return dxe().descriptor(BaseAddress, Descriptor);
}

EFI_STATUS EFIAPI dxe_set_memory_space_attributes(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                  UINT64 Attributes) {
    FAKE_FW_ENTER(kSetMemorySpaceAttributes);
    return dxe().set_attributes(BaseAddress, Length, Attributes);
}

EFI_STATUS EFIAPI attr_get(EFI_MEMORY_ATTRIBUTE_PROTOCOL*, EFI_PHYSICAL_ADDRESS, UINT64, UINT64*) {
    FAKE_FW_ENTER(kGetMemoryAttributes);
    // Noted as unsupported besides failing, whatever the arguments; no attributes are kept that a
    // query could report.
    active().calls().note_unsupported();
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI attr_set(EFI_MEMORY_ATTRIBUTE_PROTOCOL* This, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                           UINT64 Attributes) {
    FAKE_FW_ENTER(kSetMemoryAttributes);
    return MemoryAttribute::from(This).record(true, BaseAddress, Length, Attributes);
}

EFI_STATUS EFIAPI attr_clear(EFI_MEMORY_ATTRIBUTE_PROTOCOL* This, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                             UINT64 Attributes) {
    FAKE_FW_ENTER(kClearMemoryAttributes);
    return MemoryAttribute::from(This).record(false, BaseAddress, Length, Attributes);
}

}  // namespace

DxeServices::DxeServices(FakeFirmware& fw) : Module(fw) {}

DxeServices::~DxeServices() {
    if (table_)
        fw_.memory().firmware_free(table_);
}

EFI_DXE_SERVICES* DxeServices::install(std::vector<GcdDescriptor> map) {
    map_ = std::move(map);
    std::sort(map_.begin(), map_.end(), [](const GcdDescriptor& a, const GcdDescriptor& b) { return a.base < b.base; });
    table_ = static_cast<EFI_DXE_SERVICES*>(fw_.memory().firmware_allocate(EfiBootServicesData, sizeof *table_));
    table_->Hdr.Signature = DXE_SERVICES_SIGNATURE;
    table_->Hdr.HeaderSize = sizeof *table_;
    table_->GetMemorySpaceDescriptor = dxe_get_memory_space_descriptor;
    table_->SetMemorySpaceAttributes = dxe_set_memory_space_attributes;
    fw_.install_configuration_table(EFI_DXE_SERVICES_TABLE_GUID, table_);
    return table_;
}

EFI_STATUS DxeServices::descriptor(EFI_PHYSICAL_ADDRESS address, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* out) const {
    if (!out)
        return EFI_INVALID_PARAMETER;
    for (const auto& d : map_) {
        // Comparing the distance from the base avoids computing base + length, which could wrap.
        // With base 0x1000 and length 0x2000, address 0x2FFF is inside and 0x3000 is not. A
        // zero-length entry matches its own base alone.
        bool inside = d.length ? address >= d.base && address - d.base < d.length : address == d.base;
        if (!inside)
            continue;
        *out = EFI_GCD_MEMORY_SPACE_DESCRIPTOR{d.base, d.length, d.capabilities, d.attributes, d.type, nullptr,
                                               nullptr};
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}

// Cuts the entry that strictly contains the address into two with equal attributes and
// capabilities; an address on a boundary or outside the map changes nothing. Cutting 0x1000-0x5000
// at 0x3000 leaves two entries of length 0x2000. The tail goes right after its head, which keeps
// the map sorted.
void DxeServices::split_at(EFI_PHYSICAL_ADDRESS address) {
    for (size_t i = 0; i < map_.size(); i++) {
        GcdDescriptor& d = map_[i];
        if (address > d.base && address - d.base < d.length) {
            GcdDescriptor tail = d;
            tail.base = address;
            // Must be computed before d.length is shortened on the next line. The insert may then
            // reallocate the vector, so d is not used after it.
            tail.length = d.base + d.length - address;
            d.length = address - d.base;
            map_.insert(map_.begin() + static_cast<ptrdiff_t>(i) + 1, tail);
            return;
        }
    }
}

EFI_STATUS DxeServices::set_attributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes) {
    set_calls_.push_back(AttributeCall{base, length, attributes});
    if ((base & kPageMask) || (length & kPageMask) || length == 0)
        return EFI_INVALID_PARAMETER;
    if (set_status_ != EFI_SUCCESS)
        return set_status_;
    EFI_PHYSICAL_ADDRESS end = base + length;
    // Checks each overlapping entry before touching the map, so one missing capability refuses the
    // whole request and leaves no partial change.
    for (const auto& d : map_)
        if (d.base < end && base < d.base + d.length && (attributes & ~d.capabilities))
            return EFI_UNSUPPORTED;
    // After both cuts an entry lies wholly inside or wholly outside the range, so the loop below
    // can decide by base address alone. The new attributes replace the old ones rather than being
    // merged.
    split_at(base);
    split_at(end);
    for (auto& d : map_)
        if (d.base >= base && d.base < end)
            d.attributes = attributes;
    return EFI_SUCCESS;
}

MemoryAttribute::MemoryAttribute(FakeFirmware& fw) : Module(fw) {
    self_.owner = this;
    self_.protocol = EFI_MEMORY_ATTRIBUTE_PROTOCOL{attr_get, attr_set, attr_clear};
}

// Treats the protocol's address as that of the enclosing Self, so protocol must stay its first
// member and the pointer must be one that install() handed out.
MemoryAttribute& MemoryAttribute::from(EFI_MEMORY_ATTRIBUTE_PROTOCOL* protocol) {
    return *reinterpret_cast<Self*>(protocol)->owner;
}

EFI_MEMORY_ATTRIBUTE_PROTOCOL* MemoryAttribute::install() {
    fw_.protocols().add(nullptr, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &self_.protocol);
    return &self_.protocol;
}

// Logs the request in the list for its direction and validates the range, but applies nothing.
EFI_STATUS MemoryAttribute::record(bool set, EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes) {
    (set ? set_calls_ : clear_calls_).push_back(AttributeCall{base, length, attributes});
    if ((base & kPageMask) || (length & kPageMask) || length == 0)
        return EFI_INVALID_PARAMETER;
    return EFI_SUCCESS;
}

}  // namespace fake_firmware
