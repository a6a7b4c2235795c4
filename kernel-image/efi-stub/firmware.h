#pragma once
// The stub's view of the firmware: the tables it was given and one wrapper per
// service it uses, each going through the firmware-call rule (firmware_call.h).
#include <efi/protocols/loaded_image.h>
#include <efi/system_table.h>

#include "firmware_call.h"

extern EFI_SYSTEM_TABLE* efi_system_table;
// Set on the PE path only; null when entered through a handover entry.
extern EFI_LOADED_IMAGE_PROTOCOL* efi_loaded_image;
extern void* dxe_services_table;
extern void* memory_attribute_protocol;
// Set once ExitBootServices has succeeded: from then on nothing may call the
// firmware, print or exit.
extern bool boot_services_exited;

bool system_table_valid(const EFI_SYSTEM_TABLE* st);

// System-table fields in the running firmware's layout.
uint64_t st_boot_services();
uint64_t st_runtime_services();
uint64_t st_con_out();
uint64_t st_con_in();
uint32_t st_revision();
const CHAR16* st_firmware_vendor();
// Whether FirmwareVendor holds the given text over bytes bytes.
bool firmware_vendor_is(const char16_t* text, size_t bytes);
uint64_t st_config_table_count();
uint64_t st_config_tables();

// The i-th handle of a buffer that LocateHandleBuffer returned.
EFI_HANDLE handle_at(const EFI_HANDLE* buffer, uint64_t i);

namespace bs {
EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                          EFI_PHYSICAL_ADDRESS* address);
EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS address, UINTN pages);
EFI_STATUS get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key, UINTN* desc_size,
                          UINT32* desc_version);
EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** buffer);
EFI_STATUS free_pool(void* buffer);
EFI_STATUS handle_protocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface);
EFI_STATUS locate_protocol(const EFI_GUID* protocol, void* registration, void** interface);
EFI_STATUS locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, void* key, UINTN* count,
                                EFI_HANDLE** buffer);
EFI_STATUS install_configuration_table(const EFI_GUID* guid, void* table);
EFI_STATUS locate_device_path(const EFI_GUID* protocol, const EFI_DEVICE_PATH_PROTOCOL** path, EFI_HANDLE* device);
EFI_STATUS exit(EFI_HANDLE image, EFI_STATUS status, UINTN data_size, CHAR16* data);
EFI_STATUS exit_boot_services(EFI_HANDLE image, UINTN map_key);
EFI_STATUS create_event(UINT32 type, EFI_TPL tpl, EFI_EVENT* event);
EFI_STATUS set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, uint64_t trigger_time);
// At most four events.
EFI_STATUS wait_for_event(UINTN count, const EFI_EVENT* events, UINTN* index);
EFI_STATUS close_event(EFI_EVENT event);
EFI_STATUS stall(UINTN microseconds);
EFI_STATUS disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child);
}  // namespace bs

namespace rt {
EFI_STATUS get_variable(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes, UINTN* size, void* data);
EFI_STATUS set_variable(const CHAR16* name, const EFI_GUID* vendor, UINT32 attributes, UINTN size, const void* data);
}  // namespace rt

// Typed pool allocation.
template <class T> EFI_STATUS pool_alloc(EFI_MEMORY_TYPE type, uint64_t size, T** out)
{
    void* p = nullptr;
    EFI_STATUS status = bs::allocate_pool(type, size, &p);
    if (status == EFI_SUCCESS)
        *out = static_cast<T*>(p);
    return status;
}
