#pragma once
// Starting the kernel image carried in the ".ovlan" section: from memory with
// LoadImage/StartImage, the command line as its load options and the initrd offered over
// LoadFile2 on the initrd media device path; or through the image's ".compat" entry; or
// through the legacy x86 EFI handover.

#include <stddef.h>
#include <stdint.h>

#include "boot/iovec.h"
#include "efi/media_device_path.h"
#include "efi/protocols/device_path.h"
#include "efi/protocols/load_file.h"
#include "efi/status.h"
#include "korvane/byte_view.h"

// The installed EFI_LOAD_FILE2_PROTOCOL: the protocol, then the initrd it serves (not owned).
struct initrd_loader {
    EFI_LOAD_FILE2_PROTOCOL load_file;
    uint64_t address;
    uint64_t length;
};
static_assert(sizeof(initrd_loader) == 24);

EFI_STATUS EFIAPI initrd_load_file(EFI_LOAD_FILE2_PROTOCOL* This, const EFI_DEVICE_PATH_PROTOCOL* file_path,
                                   BOOLEAN boot_policy, UINTN* buffer_size, VOID* buffer);

// What the security override lets through while the kernel image is loaded: exactly the
// device path object built for that load, with exactly the kernel buffer.
struct payload_check {
    const void* addr;
    size_t len;
    const EFI_DEVICE_PATH_PROTOCOL* device_path;
};
bool validate_payload(const void* ctx, const EFI_DEVICE_PATH_PROTOCOL* device_path, const void* buffer, size_t size);

// How the kernel image is entered, from its headers.
enum class kernel_entry_way { native, handover };
struct kernel_entry {
    kernel_entry_way way;
    uint32_t compat_entry_point;  // native way: the ".compat" x86-64 entry, 0 for none
    uint32_t size_of_image;       // handover: the optional header's SizeOfImage
};

// EFI_LOAD_ERROR when the buffer is not an acceptable PE image.
EFI_STATUS kernel_choose_entry(ByteView kernel, kernel_entry* ret);

// Loads and starts the kernel image; returns only when it did not take over.
EFI_STATUS ovlan_exec(EFI_HANDLE parent, const char16_t* cmdline, const iovec& kernel, const iovec& initrd);
