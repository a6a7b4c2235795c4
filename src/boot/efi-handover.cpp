#include "boot/efi-handover.h"

#include "boot/assert.h"
#include "boot/efi-globals.h"
#include "boot/efi-string.h"
#include "boot/log.h"
#include "boot/ownership.h"
#include "boot/util.h"
#include "bootproto/boot_params.h"
#include "efi/status.h"
#include "korvane/byte_view.h"

namespace {

constexpr size_t HANDOVER_MIN_KERNEL_SIZE = 4096;
// The first boot-protocol version with handover_offset; later ones say in xloadflags
// whether there is a 64-bit handover entry at all.
constexpr uint16_t BOOT_PROTOCOL_HANDOVER = 0x020B;
constexpr uint8_t SETUP_SECTS_DEFAULT = 4;
constexpr uint64_t SETUP_SECTOR_SIZE = 512;
constexpr uint64_t HANDOVER_64_DISTANCE = 0x200;
constexpr uint8_t TYPE_OF_LOADER_UNDEFINED = 0xFF;
constexpr EFI_PHYSICAL_ADDRESS BELOW_4G = 0xFFFFFFFF;

// Where the header fields lie in the image: at their offsets in boot_params.
#define HDR_OFFSET(field) offsetof(boot_params, hdr.field)
// The jump's second byte: the header's length behind the magic.
constexpr size_t HEADER_LENGTH_BYTE = HDR_OFFSET(jump) + 1;

using handover_entry = void(__attribute__((sysv_abi))*)(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table,
                                                         boot_params* bp);

size_t pages_for(uint64_t bytes)
{
    return static_cast<size_t>(bytes / EFI_PAGE_SIZE + (bytes % EFI_PAGE_SIZE != 0));
}

template <class T> T header_field(ByteView kernel, size_t offset)
{
    T v = 0;
    ASSERT(kernel.read(offset, &v));
    return v;
}

uint8_t* at(const Pages& pages, size_t offset = 0)
{
    return static_cast<uint8_t*>(pages.ptr()) + offset;
}

}  // namespace

uint64_t handover_entry_offset(uint8_t setup_sects, uint32_t handover_offset)
{
    uint64_t sectors = setup_sects ? setup_sects : SETUP_SECTS_DEFAULT;
    return (sectors + 1) * SETUP_SECTOR_SIZE + handover_offset + HANDOVER_64_DISTANCE;
}

EFI_STATUS ovlan_exec_efi_handover(EFI_HANDLE parent, const char16_t* cmdline, const iovec& kernel,
                                   const iovec& initrd, size_t size_of_image)
{
    ASSERT(iovec_is_set(kernel));
    ASSERT(iovec_is_valid(initrd));
    ByteView image(kernel.iov_base, kernel.iov_len);
    if (image.size < HANDOVER_MIN_KERNEL_SIZE)
        return EFI_LOAD_ERROR;

    // The whole setup header lies inside the first 4096 bytes.
    if (header_field<uint32_t>(image, HDR_OFFSET(header)) != SETUP_HEADER_MAGIC ||
        header_field<uint16_t>(image, HDR_OFFSET(boot_flag)) != BOOT_FLAG_SIGNATURE)
        return log_error_status(EFI_UNSUPPORTED, "Unsupported kernel image.");
    uint16_t version = header_field<uint16_t>(image, HDR_OFFSET(version));
    if (version < BOOT_PROTOCOL_HANDOVER)
        return log_error_status(EFI_UNSUPPORTED, "Kernel too old.");
    if (header_field<uint8_t>(image, HDR_OFFSET(relocatable_kernel)) == 0)
        return log_error_status(EFI_UNSUPPORTED, "Kernel is not relocatable.");
    bool can_4g = false;
    if (version > BOOT_PROTOCOL_HANDOVER) {
        uint16_t xloadflags = header_field<uint16_t>(image, HDR_OFFSET(xloadflags));
        if (!(xloadflags & XLF_EFI_HANDOVER_64))
            return log_error_status(EFI_UNSUPPORTED, "Kernel does not support EFI handover protocol.");
        can_4g = xloadflags & XLF_CAN_BE_LOADED_ABOVE_4G;
    }

    // The block gets the header as long as the image says it is; handover_offset counts
    // only when it lies inside that, and the entry must lie inside the image's bytes.
    size_t header_end = HDR_OFFSET(header) + header_field<uint8_t>(image, HEADER_LENGTH_BYTE);
    uint32_t handover_offset = header_end >= HDR_OFFSET(handover_offset) + sizeof(uint32_t)
                                   ? header_field<uint32_t>(image, HDR_OFFSET(handover_offset))
                                   : 0;
    uint64_t entry_offset = handover_entry_offset(header_field<uint8_t>(image, HDR_OFFSET(setup_sects)), handover_offset);
    if (handover_offset == 0 || entry_offset >= image.size)
        return log_error_status(EFI_UNSUPPORTED, "Kernel does not support EFI handover protocol.");

    // The kernel always runs from a copy of its own, in code pages below 4 GiB, with room
    // for all of its image (what the file does not hold is zero).
    uint64_t image_bytes = image.size > size_of_image ? image.size : size_of_image;
    Pages kernel_copy = xmalloc_pages(AllocateMaxAddress, EfiLoaderCode, pages_for(image_bytes), BELOW_4G);
    mem_copy(at(kernel_copy), image.data, image.size);
    mem_fill(at(kernel_copy, image.size), 0, kernel_copy.n_pages() * EFI_PAGE_SIZE - image.size);

    Pages initrd_copy;
    uint64_t initrd_address = reinterpret_cast<uintptr_t>(initrd.iov_base);
    uint64_t initrd_end;
    if (!can_4g && iovec_is_set(initrd) &&
        (add_overflows(initrd_address, initrd.iov_len, &initrd_end) || initrd_end > BELOW_4G)) {
        initrd_copy = xmalloc_pages(AllocateMaxAddress, EfiLoaderData, pages_for(initrd.iov_len), BELOW_4G);
        mem_copy(at(initrd_copy), initrd.iov_base, initrd.iov_len);
        initrd_address = initrd_copy.addr();
    }

    Pages bp_page = xmalloc_pages(can_4g ? AllocateAnyPages : AllocateMaxAddress, EfiLoaderData, 1, BELOW_4G);
    auto* bp = static_cast<boot_params*>(bp_page.ptr());
    mem_fill(bp, 0, sizeof(*bp));
    mem_copy(at(bp_page, SETUP_HEADER_OFFSET), image.data + SETUP_HEADER_OFFSET, header_end - SETUP_HEADER_OFFSET);
    bp->hdr.type_of_loader = TYPE_OF_LOADER_UNDEFINED;
    if (bp->hdr.setup_sects == 0)
        bp->hdr.setup_sects = SETUP_SECTS_DEFAULT;

    Pages cmdline_pages;
    if (cmdline) {
        size_t n = strnlen16(cmdline, bp->hdr.cmdline_size);
        cmdline_pages = xmalloc_pages(can_4g ? AllocateAnyPages : AllocateMaxAddress, EfiLoaderData,
                                      n / EFI_PAGE_SIZE + 1, CMDLINE_PTR_MAX);
        ASSERT(can_4g || cmdline_pages.addr() <= CMDLINE_PTR_MAX);
        // One byte per unit: only ASCII passes, anything else becomes a space.
        char* line = reinterpret_cast<char*>(at(cmdline_pages));
        for (size_t i = 0; i < n; i++)
            line[i] = cmdline[i] >= 0x7F ? ' ' : static_cast<char>(cmdline[i]);
        line[n] = '\0';
        bp->hdr.cmd_line_ptr = static_cast<uint32_t>(cmdline_pages.addr());
        bp->ext_cmd_line_ptr = static_cast<uint32_t>(cmdline_pages.addr() >> 32);
    }

    if (iovec_is_set(initrd)) {
        bp->hdr.ramdisk_image = static_cast<uint32_t>(initrd_address);
        bp->ext_ramdisk_image = static_cast<uint32_t>(initrd_address >> 32);
        bp->hdr.ramdisk_size = static_cast<uint32_t>(initrd.iov_len);
        bp->ext_ramdisk_size = static_cast<uint32_t>(uint64_t{initrd.iov_len} >> 32);
    }

    log_wait();

    uint64_t protected_mode = kernel_copy.addr() + (uint64_t{bp->hdr.setup_sects} + 1) * SETUP_SECTOR_SIZE;
    bp->hdr.code32_start = static_cast<uint32_t>(protected_mode);
    auto entry = reinterpret_cast<handover_entry>(
        static_cast<uintptr_t>(kernel_copy.addr() + handover_entry_offset(bp->hdr.setup_sects, handover_offset)));
    entry(parent, ST, bp);

    // The kernel came back: everything above is freed on the way out.
    return EFI_LOAD_ERROR;
}
