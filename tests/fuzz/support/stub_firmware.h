#pragma once
// The UKI stub's code against a fuzz firmware: the stub's firmware tables point at the
// fake, its error count starts at zero, the processor is a plain one, and a halt (a failed
// assertion: outside bytes reached an invariant) is a crash.
#include "boot/efi-globals.h"
#include "boot/log.h"
#include "fake_cpu.h"
#include "fuzz_firmware.h"

class StubFirmware : public FuzzFirmware {
public:
    StubFirmware()
    {
        ST = fw().system_table();
        BS = fw().boot_services();
        RT = fw().runtime_services();
        log_error_count = 0;
        fake_cpu::reset();
        BS->Stall = stall;
    }
    ~StubFirmware()
    {
        ST = nullptr;
        BS = nullptr;
        RT = nullptr;
    }

private:
    // The stub halts by stalling 60 s for ever; its other pauses pass at once.
    static EFI_STATUS EFIAPI stall(UINTN microseconds)
    {
        if (microseconds >= 60 * 1000 * 1000)
            fuzz_fail("the stub halted");
        return EFI_SUCCESS;
    }
};
