/*
 * Publishes facts about the boot as firmware variables for the operating system to read later. One
 * group fills in what a boot manager has not already set, another writes the stub's own values
 * without looking first, and a third records the PCRs that were measured into. The first two take
 * the device and file path from the loaded image and share the helpers for partition UUID and path
 * text. Values that cannot be determined are left out, and write errors do not stop the boot.
 */
#include "boot/export-vars.h"

#include "boot/assert.h"
#include "boot/device-path-util.h"
#include "boot/efi-globals.h"
#include "boot/efi-printf.h"
#include "boot/efivars.h"
#include "boot/measure.h"
#include "boot/ownership.h"
#include "efi/guids.h"
#include "korvane/byte_view.h"

#ifndef KORVANE_STUB_VERSION
#error "KORVANE_STUB_VERSION is a build setting of the stub"
#endif

namespace {

// The text of a GPT partition GUID as it lies in a hard-drive node: three little-endian
// fields, then eight bytes in order.
char16_t* partition_guid_text(ByteView signature)
{
    // The three fields are stored low byte first but printed as numbers, so the bytes 78 56 34 12
    // come out as "12345678". The last eight bytes are printed in stored order.
    uint32_t data1 = 0;
    uint16_t data2 = 0, data3 = 0;
    signature.read(0, &data1);
    signature.read(4, &data2);
    signature.read(6, &data3);
    // Bytes 8 to 15 are read straight from the view, so the caller must pass a full 16-byte
    // signature.
    const uint8_t* d = signature.data + 8;
    return str16_printf_alloc("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", data1, data2, data3, d[0], d[1],
                              d[2], d[3], d[4], d[5], d[6], d[7]);
}

bool variable_is_set(const char16_t* name)
{
    // Both results are declined, so this only tests that the variable can be read. Any error
    // counts as not set, not just a missing variable.
    return efivar_get_raw(&LOADER_INTERFACE_VENDOR_GUID, name, nullptr, nullptr) == EFI_SUCCESS;
}

void set_text(const char16_t* name, const char16_t* value)
{
    // Write failures leave the variable out; the boot goes on.
    efivar_set_str16(&LOADER_INTERFACE_VENDOR_GUID, name, value);
}

// Writes name = the partition UUID of the image's device, when there is one.
void set_partition_uuid(const char16_t* name, const EFI_LOADED_IMAGE_PROTOCOL* loaded_image)
{
    if (!loaded_image->DeviceHandle)
        return;
    // NULL when the device is not on a GPT partition; the variable is then not written.
    PoolPtr<char16_t> uuid(disk_partition_uuid(loaded_image->DeviceHandle));
    if (uuid)
        set_text(name, uuid.get());
}

// Writes name = the text of the image's file path, when it has one.
void set_image_identifier(const char16_t* name, const EFI_LOADED_IMAGE_PROTOCOL* loaded_image)
{
    if (!loaded_image->FilePath)
        return;
    PoolPtr<char16_t> text;
    // The text can be missing even on success, and writing NULL would delete the variable, so both
    // are tested.
    if (device_path_to_str(loaded_image->FilePath, text.out()) == EFI_SUCCESS && text)
        set_text(name, text.get());
}

}  // namespace

char16_t* disk_partition_uuid(EFI_HANDLE device)
{
    const EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
    if (!device || BS->HandleProtocol(device, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                      reinterpret_cast<void**>(const_cast<EFI_DEVICE_PATH_PROTOCOL**>(&path))) !=
                       EFI_SUCCESS ||
        !path)
        return nullptr;

    // A device path runs from the controller down to the partition in nodes of varying length, so
    // each node's own length leads to the next.
    for (const EFI_DEVICE_PATH_PROTOCOL* node = path; !device_path_is_end(node); node = device_path_next_node(node)) {
        size_t length = device_path_node_length(node);
        // A node too short to be one ends the walk: it cannot lead to the next node.
        if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL))
            return nullptr;
        // The length is tested along with the type because the fields read below lie beyond the
        // generic node header.
        if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_HARDDRIVE_DP ||
            length < sizeof(HARDDRIVE_DEVICE_PATH))
            continue;
        ByteView hd(node, length);
        // An MBR partition carries another signature type, which is not a GUID; the walk passes
        // over it.
        if (hd.data[offsetof(HARDDRIVE_DEVICE_PATH, SignatureType)] != SIGNATURE_TYPE_GUID)
            continue;
        return partition_guid_text(hd.sub(offsetof(HARDDRIVE_DEVICE_PATH, Signature), 16));
    }
    return nullptr;
}

void export_common_variables(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image)
{
    ASSERT(loaded_image);

    // Each value is checked on its own, so a boot manager that set only some of them keeps those
    // and the stub fills in the rest.
    if (!variable_is_set(u"LoaderDevicePartUUID"))
        set_partition_uuid(u"LoaderDevicePartUUID", loaded_image);
    if (!variable_is_set(u"LoaderImageIdentifier"))
        set_image_identifier(u"LoaderImageIdentifier", loaded_image);
    if (!variable_is_set(u"LoaderFirmwareInfo")) {
        PoolPtr<char16_t> info(str16_printf_alloc("%ls %u.%02u", ST->FirmwareVendor, ST->FirmwareRevision >> 16,
                                                  ST->FirmwareRevision & 0xFFFF));
        set_text(u"LoaderFirmwareInfo", info.get());
    }
    if (!variable_is_set(u"LoaderFirmwareType")) {
        // The major version is in the upper 16 bits and the minor in the lower: 0x00020046 gives
        // "UEFI 2.70".
        PoolPtr<char16_t> type(str16_printf_alloc("UEFI %u.%02u", ST->Hdr.Revision >> 16, ST->Hdr.Revision & 0xFFFF));
        set_text(u"LoaderFirmwareType", type.get());
    }
}

void export_stub_variables(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, uint32_t profile)
{
    ASSERT(loaded_image);

    set_text(u"StubInfo", u"korvane-stub " KORVANE_STUB_VERSION);

    uint8_t features[8];
    // The mask is stored as eight raw bytes, lowest first, not as text: 0x7FF becomes FF 07 and
    // six zero bytes.
    for (size_t i = 0; i < sizeof features; i++)
        features[i] = static_cast<uint8_t>(STUB_FEATURES >> (8 * i));
    RT->SetVariable(u"StubFeatures", &LOADER_INTERFACE_VENDOR_GUID, EFI_VARIABLE_ACCESS_VOLATILE, sizeof features,
                    features);

    efivar_set_uint64_str16(&LOADER_INTERFACE_VENDOR_GUID, u"StubProfile", profile);
    set_partition_uuid(u"StubDevicePartUUID", loaded_image);
    set_image_identifier(u"StubImageIdentifier", loaded_image);
}

void export_pcr_variables(int sections_measured, int parameters_measured, int sysext_measured, int confext_measured)
{
    // Pairs each measured flag with its variable and PCR. Parameters and confexts share a PCR but
    // keep separate variables, so a reader can tell which of them was measured.
    const struct {
        int flag;
        const char16_t* name;
        uint32_t pcr;
    } pcrs[] = {
        {sections_measured, u"StubPcrKernelImage", PCR_KERNEL_IMAGE},
        {parameters_measured, u"StubPcrKernelParameters", PCR_KERNEL_PARAMETERS},
        {sysext_measured, u"StubPcrInitRDSysExts", PCR_INITRD_SYSEXTS},
        {confext_measured, u"StubPcrInitRDConfExts", PCR_KERNEL_PARAMETERS},
    };
    for (const auto& p : pcrs)
        if (p.flag == 1)
            efivar_set_uint64_str16(&LOADER_INTERFACE_VENDOR_GUID, p.name, p.pcr);
}
