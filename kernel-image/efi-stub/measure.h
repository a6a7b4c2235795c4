#pragma once
// Tagged events into PCR 9, through the TPM or the confidential-computing
// measurement service.
#include <stdint.h>

#include <efi/status.h>

enum tagged_event_index : uint32_t {
    TAGGED_EVENT_INITRD = 0,
    TAGGED_EVENT_LOAD_OPTIONS = 1,
};

inline constexpr uint32_t STUB_INITRD_EVENT_TAG_ID = 0x8F3B22EC;
inline constexpr uint32_t STUB_LOAD_OPTIONS_EVENT_TAG_ID = 0x8F3B22ED;

// EFI_UNSUPPORTED, silently, when the firmware has neither service.
EFI_STATUS tagged_event_measure(const void* data, uint64_t size, tagged_event_index index);
