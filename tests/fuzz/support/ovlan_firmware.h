#pragma once
// The kernel image's code against a fuzz firmware: every global of the EFI stub and the
// decompressor at its load-time value, the fake's system table in use.
#include "firmware.h"
#include "fuzz_firmware.h"
#include "stub_state.h"

class OvlanFirmware : public FuzzFirmware {
public:
    OvlanFirmware()
    {
        stub_state_reset();
        efi_system_table = fw().system_table();
    }
    ~OvlanFirmware() { stub_state_reset(); }
};
