/*
 * Holds the stub's shared firmware state and forwards each service call to 64-bit or 32-bit
 * firmware. Accessors read system-table fields in the layout that firmware_64bit selects, and the
 * wrappers in bs and rt take the service pointer from those tables and hand it to fw::call. Their
 * main job is to mark arguments whose width the C++ type does not tell, with wide, out32 or
 * status. efi_system_table and firmware_64bit must be right before any wrapper runs, and the bs
 * calls end with ExitBootServices.
 */
#include "firmware.h"

#include "efi32.h"
#include "../decompressor/memory_ops.h"

uint8_t firmware_64bit = 1;
uint32_t mixed_mode_compat_return;
EFI_SYSTEM_TABLE* efi_system_table;
EFI_LOADED_IMAGE_PROTOCOL* efi_loaded_image;
void* dxe_services_table;
void* memory_attribute_protocol;
bool boot_services_exited;

bool system_table_valid(const EFI_SYSTEM_TABLE* st)
{
    // The signature lies in the common table header, at the same offset in both layouts, so this
    // check works whatever the firmware's width.
    return st && st->Hdr.Signature == EFI_SYSTEM_TABLE_SIGNATURE;
}

uint64_t st_boot_services()
{
    return FW_FIELD(efi_system_table, EFI_SYSTEM_TABLE, EFI_SYSTEM_TABLE32, BootServices);
}

uint64_t st_runtime_services()
{
    return FW_FIELD(efi_system_table, EFI_SYSTEM_TABLE, EFI_SYSTEM_TABLE32, RuntimeServices);
}

uint64_t st_con_out()
{
    return FW_FIELD(efi_system_table, EFI_SYSTEM_TABLE, EFI_SYSTEM_TABLE32, ConOut);
}

uint64_t st_con_in()
{
    return FW_FIELD(efi_system_table, EFI_SYSTEM_TABLE, EFI_SYSTEM_TABLE32, ConIn);
}

uint32_t st_revision()
{
    // The header holds no pointers, so the revision needs no choice of layout.
    return efi_system_table->Hdr.Revision;
}

const CHAR16* st_firmware_vendor()
{
    return reinterpret_cast<const CHAR16*>(
        FW_FIELD(efi_system_table, EFI_SYSTEM_TABLE, EFI_SYSTEM_TABLE32, FirmwareVendor));
}

bool firmware_vendor_is(const char16_t* text, size_t bytes)
{
    // Exactly bytes bytes are compared: leave the terminator out of the count and this becomes a
    // prefix test.
    const CHAR16* vendor = st_firmware_vendor();
    // The byte-wise compare stops at the first difference, so a shorter vendor
    // text is never read past its terminator.
    return vendor && OVLAN_LIBC(memcmp)(vendor, text, bytes) == 0;
}

uint64_t st_config_table_count()
{
    return FW_FIELD(efi_system_table, EFI_SYSTEM_TABLE, EFI_SYSTEM_TABLE32, NumberOfTableEntries);
}

uint64_t st_config_tables()
{
    return FW_FIELD(efi_system_table, EFI_SYSTEM_TABLE, EFI_SYSTEM_TABLE32, ConfigurationTable);
}

EFI_HANDLE handle_at(const EFI_HANDLE* buffer, uint64_t i)
{
    if (firmware_64bit)
        return buffer[i];
    // 32-bit firmware packs its handles in 4 bytes each, so handle 3 sits at byte 12 instead of
    // byte 24.
    return reinterpret_cast<EFI_HANDLE>(static_cast<uintptr_t>(reinterpret_cast<const uint32_t*>(buffer)[i]));
}

namespace bs {

// The table address is read again from the system table on each use, so no stale pointer is kept.
#define BS_FN(member) FW_FN(st_boot_services(), EFI_BOOT_SERVICES, EFI_BOOT_SERVICES32, member)

namespace {

// 32-bit firmware takes a 32-bit count: a larger one would be cut to a small
// allocation instead of being refused.
bool fits_firmware_uintn(uint64_t value)
{
    // Example: 0x100000010 pages would reach 32-bit firmware as 0x10.
    return firmware_64bit || value <= 0xFFFFFFFF;
}

}  // namespace

EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                          EFI_PHYSICAL_ADDRESS* address)
{
    if (!fits_firmware_uintn(pages))
        return EFI_OUT_OF_RESOURCES;
    // address is 64 bits wide in both layouts and, for some allocation types, also an input.
    // Marking it out32 would clear the high half of the caller's address.
    return fw::call(BS_FN(AllocatePages), type, memory_type, pages, address);
}

EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS address, UINTN pages)
{
    // The address fills two slots in 32-bit mode, low half first, which puts pages in the third.
    return fw::call(BS_FN(FreePages), fw::wide(address), pages);
}

EFI_STATUS get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key, UINTN* desc_size,
                          UINT32* desc_version)
{
    // size is input as well as output. out32 clears just its high half, so a buffer size below 4
    // GiB still arrives intact.
    return fw::call(BS_FN(GetMemoryMap), fw::out32(size), map, fw::out32(key), fw::out32(desc_size), desc_version);
}

EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** buffer)
{
    if (!fits_firmware_uintn(size))
        return EFI_OUT_OF_RESOURCES;
    return fw::call(BS_FN(AllocatePool), type, size, fw::out32(buffer));
}

EFI_STATUS free_pool(void* buffer)
{
    return fw::call(BS_FN(FreePool), buffer);
}

EFI_STATUS handle_protocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface)
{
    return fw::call(BS_FN(HandleProtocol), handle, protocol, fw::out32(interface));
}

EFI_STATUS locate_protocol(const EFI_GUID* protocol, void* registration, void** interface)
{
    return fw::call(BS_FN(LocateProtocol), protocol, registration, fw::out32(interface));
}

EFI_STATUS locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, void* key, UINTN* count,
                                EFI_HANDLE** buffer)
{
    // The firmware allocates the buffer from pool and the caller frees it. Its entries have the
    // firmware's handle width, so read them with handle_at.
    return fw::call(BS_FN(LocateHandleBuffer), type, protocol, key, fw::out32(count), fw::out32(buffer));
}

EFI_STATUS install_configuration_table(const EFI_GUID* guid, void* table)
{
    return fw::call(BS_FN(InstallConfigurationTable), guid, table);
}

EFI_STATUS locate_device_path(const EFI_GUID* protocol, const EFI_DEVICE_PATH_PROTOCOL** path, EFI_HANDLE* device)
{
    // On success the firmware moves *path on to the part of the device path that it did not match.
    return fw::call(BS_FN(LocateDevicePath), protocol, fw::out32(path), fw::out32(device));
}

EFI_STATUS exit(EFI_HANDLE image, EFI_STATUS status, UINTN data_size, CHAR16* data)
{
    // The error bit has to move from bit 63 to bit 31: 0x800000000000000E is passed to 32-bit
    // firmware as 0x8000000E.
    return fw::call(BS_FN(Exit), image, fw::status(status), data_size, data);
}

EFI_STATUS exit_boot_services(EFI_HANDLE image, UINTN map_key)
{
    // map_key must come from the latest memory map; any later change to the map makes the firmware
    // refuse it. Success does not set boot_services_exited here, so that is up to the caller.
    return fw::call(BS_FN(ExitBootServices), image, map_key);
}

EFI_STATUS create_event(UINT32 type, EFI_TPL tpl, EFI_EVENT* event)
{
    // No notify function or context is given, so the event is one to wait on or poll.
    return fw::call(BS_FN(CreateEvent), type, tpl, nullptr, nullptr, fw::out32(event));
}

EFI_STATUS set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, uint64_t trigger_time)
{
    // The time is in units of 100 ns and takes two slots in 32-bit mode.
    return fw::call(BS_FN(SetTimer), event, type, fw::wide(trigger_time));
}

EFI_STATUS wait_for_event(UINTN count, const EFI_EVENT* events, UINTN* index)
{
    constexpr UINTN MAX_EVENTS = 4;
    // Larger counts are refused because the handles are copied into fixed arrays on the stack.
    if (count > MAX_EVENTS)
        return EFI_INVALID_PARAMETER;
    EFI_EVENT list[MAX_EVENTS];
    uint32_t list32[MAX_EVENTS];
    // Both widths are filled, and the array that suits the running firmware is passed below.
    for (UINTN i = 0; i < count; i++) {
        list[i] = events[i];
        list32[i] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(events[i]));
    }
    // 32-bit firmware reads an array of 4-byte event handles.
    EFI_EVENT* array = firmware_64bit ? list : reinterpret_cast<EFI_EVENT*>(list32);
    return fw::call(BS_FN(WaitForEvent), count, array, fw::out32(index));
}

EFI_STATUS close_event(EFI_EVENT event)
{
    return fw::call(BS_FN(CloseEvent), event);
}

EFI_STATUS stall(UINTN microseconds)
{
    return fw::call(BS_FN(Stall), microseconds);
}

EFI_STATUS disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child)
{
    return fw::call(BS_FN(DisconnectController), controller, driver, child);
}

#undef BS_FN

}  // namespace bs

namespace rt {

#define RT_FN(member) FW_FN(st_runtime_services(), EFI_RUNTIME_SERVICES, EFI_RUNTIME_SERVICES32, member)

EFI_STATUS get_variable(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes, UINTN* size, void* data)
{
    // size carries the buffer size in and the data size out; its low half survives the clearing
    // done by out32.
    return fw::call(RT_FN(GetVariable), name, vendor, attributes, fw::out32(size), data);
}

EFI_STATUS set_variable(const CHAR16* name, const EFI_GUID* vendor, UINT32 attributes, UINTN size, const void* data)
{
    return fw::call(RT_FN(SetVariable), name, vendor, attributes, size, data);
}

#undef RT_FN

}  // namespace rt
