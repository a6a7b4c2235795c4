#pragma once
// EFI_DT_FIXUP_PROTOCOL as a board firmware offers it: it checks the blob's FDT header,
// demands room beyond the blob (EFI_BUFFER_TOO_SMALL with the size it needs until it
// gets it), then applies its "fix-up": it writes a chosen value into the header's
// boot_cpuid_phys, so that a test sees which copy was fixed.

#include <stdint.h>

#include <vector>

#include "efi/protocols/dt_fixup.h"
#include "fake_firmware/firmware.h"

namespace fake_firmware {

struct DtFixupCall {
    const void* fdt;
    UINTN buffer_size;   // as passed in
    UINT32 flags;
    EFI_STATUS status;
    UINTN size_out;      // as written back
};

class DtFixup : public Module {
public:
    explicit DtFixup(FakeFirmware& fw);
    // On a new handle. `extra` bytes beyond the blob's totalsize are demanded;
    // `boot_cpuid` is written into the fixed-up header.
    EFI_DT_FIXUP_PROTOCOL* install(UINTN extra = 0, uint32_t boot_cpuid = 0xF1);
    const std::vector<DtFixupCall>& calls() const { return calls_; }

    EFI_STATUS fixup(void* fdt, UINTN* buffer_size, UINT32 flags);

private:
    struct Self {
        EFI_DT_FIXUP_PROTOCOL protocol;
        DtFixup* owner;
    };
    Self self_;
    UINTN extra_ = 0;
    uint32_t boot_cpuid_ = 0;
    std::vector<DtFixupCall> calls_;

    friend DtFixup& dt_fixup_from(EFI_DT_FIXUP_PROTOCOL* protocol);
};

}  // namespace fake_firmware
