/*
 * Emulates the UEFI device-tree fixup protocol: it checks a flattened device tree, may ask for a
 * larger buffer, writes the boot CPU number into the header and records the outcome. A client
 * calls dt_fixup() through the protocol table, which reaches DtFixup::fixup() by way of the owner
 * pointer. install() sets the space demand and CPU number that later calls use.
 */
#include "fake_firmware/dt_fixup.h"

#include "efi/guids.h"

namespace fake_firmware {

// Requires the protocol table to be the first member of Self, since the pointer is reinterpreted
// as one.
DtFixup& dt_fixup_from(EFI_DT_FIXUP_PROTOCOL* protocol) {
    return *reinterpret_cast<DtFixup::Self*>(protocol)->owner;
}

namespace {

const Service kFixup{"DtFixup.Fixup", Category::Boot, true, EFI_DEVICE_ERROR};

constexpr uint32_t kFdtMagic = 0xd00dfeed;
constexpr size_t kBootCpuidOffset = 0x1C;

// Device-tree headers are big-endian whatever the host is. Each byte is widened before shifting so
// that the top one cannot land in the sign bit of an int.
uint32_t load_be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void store_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

EFI_STATUS EFIAPI dt_fixup(EFI_DT_FIXUP_PROTOCOL* This, VOID* Fdt, UINTN* BufferSize, UINT32 Flags) {
    FAKE_FW_ENTER(kFixup);
    if (!This)
        return EFI_INVALID_PARAMETER;
    return dt_fixup_from(This).fixup(Fdt, BufferSize, Flags);
}

}  // namespace

DtFixup::DtFixup(FakeFirmware& fw) : Module(fw) {
    self_.owner = this;
    self_.protocol = EFI_DT_FIXUP_PROTOCOL{EFI_DT_FIXUP_PROTOCOL_REVISION, dt_fixup};
}

// The published pointer refers to this object, which must therefore outlive its use by clients.
EFI_DT_FIXUP_PROTOCOL* DtFixup::install(UINTN extra, uint32_t boot_cpuid) {
    extra_ = extra;
    boot_cpuid_ = boot_cpuid;
    fw_.protocols().add(nullptr, EFI_DT_FIXUP_PROTOCOL_GUID, &self_.protocol);
    return &self_.protocol;
}

EFI_STATUS DtFixup::fixup(void* fdt, UINTN* buffer_size, UINT32 flags) {
    // The incoming size is saved now because the caller's variable may be overwritten below.
    DtFixupCall call{fdt, buffer_size ? *buffer_size : 0, flags, EFI_SUCCESS, 0};
    // All returns pass through here, so refused calls are recorded too, with the size as the
    // caller finds it afterwards.
    auto finish = [&](EFI_STATUS status) {
        call.status = status;
        call.size_out = buffer_size ? *buffer_size : 0;
        calls_.push_back(call);
        return status;
    };
    // The null tests must come before the size is read. 40 bytes is the size of the device-tree
    // header.
    if (!fdt || !buffer_size || *buffer_size < 40)
        return finish(EFI_INVALID_PARAMETER);
    // Reads stay inside the buffer the caller says it has.
    auto* p = static_cast<uint8_t*>(fdt);
    uint32_t totalsize = load_be32(p + 4);
    if (load_be32(p) != kFdtMagic || totalsize < 40 || totalsize > *buffer_size)
        return finish(EFI_INVALID_PARAMETER);
    // With a 1000-byte tree and 512 extra bytes, a 1024-byte buffer is refused and the caller is
    // told 1512. The tree is left untouched in that case, so the call can be repeated with a
    // larger buffer.
    UINTN needed = totalsize + extra_;
    if (*buffer_size < needed) {
        *buffer_size = needed;
        return finish(EFI_BUFFER_TOO_SMALL);
    }
    store_be32(p + kBootCpuidOffset, boot_cpuid_);
    return finish(EFI_SUCCESS);
}

}  // namespace fake_firmware
