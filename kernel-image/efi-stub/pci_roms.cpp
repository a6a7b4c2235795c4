/*
 * Copies the option ROMs of PCI devices into setup_data records and chains them to the boot
 * parameters. pci_roms_setup finds the tail of the list first, then has rom_record build one
 * filled pool block per handle and links each block behind the one before. Devices without a
 * usable ROM are passed over. A linked record is not freed here, because the list refers to it
 * from then on.
 */
#include <efi/guids.h>
#include <efi/protocols/pci_io.h>

#include "../decompressor/memory_ops.h"
#include "../shared/setup_data_list.h"
#include "efi32.h"
#include "firmware.h"
#include "helpers.h"
#include "pci_config.h"
#include "platform_data.h"
#include "print.h"

namespace {

constexpr uint64_t ROM_SIZE_MAX = 0x1000000;

// A filled record, or null when the device contributes none.
setup_pci_rom* rom_record(EFI_HANDLE handle)
{
    void* pci = nullptr;
    EFI_STATUS status = bs::handle_protocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &pci);
    if (status != EFI_SUCCESS || !pci)
        return nullptr;
    uint64_t rom_size = FW_FIELD(pci, EFI_PCI_IO_PROTOCOL, EFI_PCI_IO_PROTOCOL32, RomSize);
    uint64_t rom_image = FW_FIELD(pci, EFI_PCI_IO_PROTOCOL, EFI_PCI_IO_PROTOCOL32, RomImage);
    // The 16 MiB bound also keeps the size sums below, and the 32-bit head.len, from overflowing.
    if (!rom_size || rom_size > ROM_SIZE_MAX || !rom_image)
        return nullptr;

    setup_pci_rom* rom = nullptr;
    // Record and image share one block, with the image directly behind the struct.
    status = pool_alloc(EfiLoaderData, sizeof(setup_pci_rom) + rom_size, &rom);
    if (status != EFI_SUCCESS) {
        stub_print(STUB_ERROR "ERROR: Failed to allocate memory for 'rom'\n");
        return nullptr;
    }
    OVLAN_LIBC(memset)(rom, 0, sizeof *rom);
    rom->head.type = SETUP_PCI;
    // The length leaves out the setup_data header itself: it counts the rest of setup_pci_rom plus
    // the image.
    rom->head.len = static_cast<uint32_t>(rom_size + sizeof(setup_pci_rom) - sizeof(setup_data));
    rom->rom_size = rom_size;

    // From here on each failure has to give the block back, since nothing else refers to it yet.
    uint16_t vendor = 0, devid = 0;
    if (pci_config_read16(pci, 0, &vendor) != EFI_SUCCESS) {
        stub_print(STUB_ERROR "ERROR: Failed to read rom->vendor\n");
        bs::free_pool(rom);
        return nullptr;
    }
    if (pci_config_read16(pci, 2, &devid) != EFI_SUCCESS) {
        stub_print(STUB_ERROR "ERROR: Failed to read rom->devid\n");
        bs::free_pool(rom);
        return nullptr;
    }
    UINTN segment = 0, bus = 0, device = 0, function = 0;
    if (pci_location(pci, &segment, &bus, &device, &function) != EFI_SUCCESS) {
        bs::free_pool(rom);
        return nullptr;
    }
    rom->vendor = vendor;
    rom->devid = devid;
    rom->segment = segment;
    rom->bus = bus;
    rom->device = device;
    rom->function = function;
    OVLAN_LIBC(memcpy)(rom + 1, reinterpret_cast<const void*>(rom_image), rom_size);
    return rom;
}

}  // namespace

void pci_roms_setup(boot_params* bp)
{
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    EFI_STATUS status = bs::locate_handle_buffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count, &handles);
    if (status != EFI_SUCCESS)
        return;

    // The end of the list is found once; a list without an end takes nothing.
    setup_data* last = nullptr;
    // When this is false the loop does not run at all, but the handle buffer is still freed below.
    bool ends = setup_data_last(bp, &last);
    for (UINTN i = 0; ends && i < count; i++) {
        setup_pci_rom* rom = rom_record(handle_at(handles, i));
        if (!rom)
            continue;
        setup_data_link(bp, last, &rom->head);
        last = &rom->head;
    }
    pool_free_if_set(reinterpret_cast<void* const*>(&handles));
}
