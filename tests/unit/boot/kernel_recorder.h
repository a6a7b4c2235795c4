/*
 * Registers a start callback on the fake firmware that, when an image is started, asks the
 * firmware for the load options, the initrd provider and the devicetree table and copies the
 * answers into the caller's Seen. The copies are made while the image runs, so a test can check
 * them after the start has returned. The callback keeps the raw Seen pointer, so that object must
 * outlive the start.
 */
#pragma once
// The kernel image's side of a stub run on the fake firmware: what it was started with.

#include <stdint.h>

#include <string>
#include <vector>

#include "boot/efi-globals.h"
#include "boot/kernel-handover.h"
#include "boot/util.h"
#include "efi/guids.h"
#include "fake_firmware/images.h"

struct Seen {
    bool started = false;
    std::u16string options;
    uint32_t options_size = 0;
    bool provider = false;
    const initrd_loader* loader = nullptr;
    std::vector<uint8_t> initrd;
    std::vector<uint8_t> devicetree;  // the table's first 64 bytes while the kernel runs
};

// The kernel image's side: records what it was given and returns `status`.
inline void kernel_records(fake_firmware::FakeFirmware& fw, Seen* seen, EFI_STATUS status)
{
    fw.images().on_start(fake_firmware::ImageMatch::any(), [seen, status](EFI_HANDLE image, EFI_SYSTEM_TABLE*) {
        seen->started = true;
        EFI_LOADED_IMAGE_PROTOCOL* li;
        if (BS->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&li)) == EFI_SUCCESS &&
            li->LoadOptions) {
            seen->options_size = li->LoadOptionsSize;
            // The size is in bytes and a char16_t takes two, so 12 bytes give six units; a NUL
            // counted in the size stays in the string.
            seen->options.assign(static_cast<const char16_t*>(li->LoadOptions), li->LoadOptionsSize / 2);
        }
        // LocateDevicePath moves this pointer past the part it matched, and LoadFile then gets
        // what remains.
        const EFI_DEVICE_PATH_PROTOCOL* dp = &initrd_device_path.vendor.Header;
        EFI_HANDLE h;
        EFI_LOAD_FILE2_PROTOCOL* lf;
        if (BS->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &dp, &h) == EFI_SUCCESS &&
            BS->HandleProtocol(h, &EFI_LOAD_FILE2_PROTOCOL_GUID, reinterpret_cast<void**>(&lf)) == EFI_SUCCESS) {
            seen->provider = true;
            seen->loader = reinterpret_cast<const initrd_loader*>(lf);
            UINTN size = 0;
            // The null buffer makes this a query for the size; the second call fills the resized
            // vector.
            lf->LoadFile(lf, dp, false, &size, nullptr);
            seen->initrd.resize(size);
            lf->LoadFile(lf, dp, false, &size, seen->initrd.data());
        }
        if (auto* dt = static_cast<const uint8_t*>(find_configuration_table(EFI_DTB_TABLE_GUID)))
            seen->devicetree.assign(dt, dt + 64);
        return status;
    });
}

