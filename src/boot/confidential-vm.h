#pragma once
// Recognising a confidential virtual machine from the processor: an AMD SEV guest, an
// Intel TDX guest, or a Hyper-V guest with SNP or TDX isolation. On such a machine the
// host is not trusted with the kernel command line.

#include <stdint.h>

inline constexpr uint32_t HV_ISOLATION_TYPE_SNP = 2;
inline constexpr uint32_t HV_ISOLATION_TYPE_TDX = 3;

bool confidential_vm_detect();

// Whether Hyper-V reports this isolation type for the guest.
bool hv_isolation_check(uint32_t isolation_type);
