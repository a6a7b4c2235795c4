#pragma once
// The loader-interface variables: those a boot manager may already have set, the stub's
// own, and the PCRs it measured into. All under LOADER_INTERFACE_VENDOR_GUID, volatile.

#include <stdint.h>

#include "efi/protocols/loaded_image.h"

// "StubFeatures": the features of the loader interface this stub offers (bits 0 to 10).
inline constexpr uint64_t STUB_FEATURES = 0x7FF;

// The GPT partition GUID of the device's first hard-drive node, upper-case text; NULL when
// the device has no device path or no such node (an MBR partition included).
char16_t* disk_partition_uuid(EFI_HANDLE device);

// "LoaderDevicePartUUID", "LoaderImageIdentifier", "LoaderFirmwareInfo",
// "LoaderFirmwareType", each only when not already set.
void export_common_variables(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image);
// "StubInfo", "StubFeatures", "StubProfile", "StubDevicePartUUID", "StubImageIdentifier".
void export_stub_variables(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, uint32_t profile);

// The StubPcr variables for the measured flags that ended at 1.
void export_pcr_variables(int sections_measured, int parameters_measured, int sysext_measured, int confext_measured);
