/*
 * On Apple firmware, collects the firmware's device properties into a setup_data record for the
 * kernel and, on a few listed models, announces an OS to the firmware. apple_platform_setup checks
 * the vendor first and then runs these two independent steps. Neither step reports a failure to
 * the caller, so the boot goes on without it. The code relies on boot services and has to run
 * before they are exited.
 */
#include <efi/guids.h>
#include <efi/protocols/apple_device_properties.h>
#include <efi/protocols/apple_set_os.h>

#include "../decompressor/memory_ops.h"
#include "../shared/setup_data_list.h"
#include "efi32.h"
#include "firmware.h"
#include "platform_data.h"
#include "print.h"
#include "secure_boot.h"

namespace {

constexpr char16_t APPLE_VENDOR[6] = u"Apple";
constexpr uint32_t PROPERTIES_VERSION = 0x10000;

// Models whose integrated graphics stay on only when the OS announces itself.
constexpr char SET_OS_MODELS[8][15] = {
    "MacBookPro11,3", "MacBookPro11,5", "MacBookPro13,3", "MacBookPro14,3",
    "MacBookPro15,1", "MacBookPro15,3", "MacBookPro16,1", "MacBookPro16,4",
};

// Stops at the first difference or at the end of a, so a mere prefix fails: "MacBookPro11" ends
// where the listed name has a comma.
bool text_equal(const char* a, const char* b)
{
    for (; *a && *a == *b; a++, b++) {
    }
    return *a == *b;
}

EFI_STATUS properties_get_all(void* protocol, void* buffer, uint32_t* size)
{
    return fw::call(FW_FN(protocol, APPLE_DEVICE_PROPERTIES_PROTOCOL, APPLE_DEVICE_PROPERTIES_PROTOCOL32,
                          GetAllProperties),
                    static_cast<APPLE_DEVICE_PROPERTIES_PROTOCOL*>(protocol), buffer, size);
}

void device_properties_setup(boot_params* bp)
{
    void* protocol = nullptr;
    if (bs::locate_protocol(&APPLE_DEVICE_PROPERTIES_PROTOCOL_GUID, nullptr, &protocol) != EFI_SUCCESS || !protocol)
        return;
    if (FW_FIELD(protocol, APPLE_DEVICE_PROPERTIES_PROTOCOL, APPLE_DEVICE_PROPERTIES_PROTOCOL32, Version) !=
        PROPERTIES_VERSION) {
        stub_print(STUB_ERROR "ERROR: Unsupported properties proto version\n");
        return;
    }
    uint32_t size = 0;
    // The status is not needed: a null buffer with size 0 only asks for the size, and a size still
    // 0 means there is nothing to pass on.
    properties_get_all(protocol, nullptr, &size);
    if (!size)
        return;
    for (;;) {
        setup_data* record = nullptr;
        // Widened to 64 bits so that a size near 4 GiB cannot wrap when the header is added.
        if (pool_alloc(EfiLoaderData, static_cast<uint64_t>(size) + sizeof(setup_data), &record) != EFI_SUCCESS) {
            stub_print(STUB_ERROR "ERROR: Failed to allocate memory for 'properties'\n");
            return;
        }
        EFI_STATUS status = properties_get_all(protocol, record + 1, &size);
        // The call has updated size, so the next round allocates for the new need.
        if (status == EFI_BUFFER_TOO_SMALL) {
            bs::free_pool(record);
            continue;
        }
        // Only bytes the firmware actually delivered are handed on.
        if (status != EFI_SUCCESS) {
            bs::free_pool(record);
            return;
        }
        record->type = SETUP_APPLE_PROPERTIES;
        record->len = size;
        // Once appended, the record belongs to the chain at bp; it is freed here only when
        // appending fails.
        if (!setup_data_append(bp, record))
            bs::free_pool(record);
        return;
    }
}

void set_os_quirk()
{
    // SMBIOS type 1 describes the system; byte 5 of the record is the string number of the product
    // name.
    const uint8_t* record = smbios_record_find(1);
    const char* product = record ? smbios_record_string(record, record + 5) : nullptr;
    if (!product)
        return;
    bool listed = false;
    for (const auto& model : SET_OS_MODELS)
        listed = listed || text_equal(product, model);
    if (!listed)
        return;

    void* protocol = nullptr;
    if (bs::locate_protocol(&APPLE_SET_OS_PROTOCOL_GUID, nullptr, &protocol) != EFI_SUCCESS || !protocol)
        return;
    uint64_t version = FW_FIELD(protocol, APPLE_SET_OS_PROTOCOL, APPLE_SET_OS_PROTOCOL32, Version);
    // Version 1 takes only the OS version; from 2 on the vendor is set first.
    if (version > 1 &&
        fw::call(FW_FN(protocol, APPLE_SET_OS_PROTOCOL, APPLE_SET_OS_PROTOCOL32, SetOsVendor), "Apple Inc.") !=
            EFI_SUCCESS)
        stub_print(STUB_ERROR "ERROR: Failed to set OS vendor via apple_set_os\n");
    if (version != 0 &&
        fw::call(FW_FN(protocol, APPLE_SET_OS_PROTOCOL, APPLE_SET_OS_PROTOCOL32, SetOsVersion), "Mac OS X 10.9") !=
            EFI_SUCCESS)
        stub_print(STUB_ERROR "ERROR: Failed to set OS version via apple_set_os\n");
}

}  // namespace

void apple_platform_setup(boot_params* bp)
{
    if (!firmware_vendor_is(APPLE_VENDOR, sizeof APPLE_VENDOR))
        return;
    device_properties_setup(bp);
    if (firmware_64bit)
        set_os_quirk();
}
