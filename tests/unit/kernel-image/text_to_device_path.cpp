/*
 * Hands the firmware protocol a converter that builds device paths out of texts the test has
 * registered. The protocol functions are static and get no object, so the constructor publishes
 * one in a shared pointer, which must be set when a conversion runs.
 */
#include "text_to_device_path.h"

#include <string.h>

#include <efi/guids.h>

TextToDevicePath::TextToDevicePath()
{
    current = this;
}

TextToDevicePath::~TextToDevicePath()
{
    current = nullptr;
}

void TextToDevicePath::install(fake_firmware::FakeFirmware& fw)
{
    fw.protocols().add(nullptr, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &protocol_);
}

void TextToDevicePath::name(std::u16string text, fake_firmware::DevicePath path)
{
    known_.emplace(std::move(text), std::move(path));
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI TextToDevicePath::convert(const CHAR16* text)
{
    TextToDevicePath& t = *current;
    t.calls++;
    fake_firmware::DevicePath path;
    std::u16string all(text), part;
    // The index runs one past the end so that the last part is flushed too: "a/b" stores "a" at i
    // = 1 and "b" at i = 3.
    for (size_t i = 0; i <= all.size(); i++) {
        if (i < all.size() && all[i] != u'/') {
            part += all[i];
            continue;
        }
        auto it = t.known_.find(part);
        if (it != t.known_.end())
            path.append(it->second);
        else
            path.file(part);
        part.clear();
    }
    void* out = nullptr;
    fake_firmware::active().boot_services()->AllocatePool(EfiBootServicesData, path.size(), &out);
    memcpy(out, path.bytes().data(), path.size());
    return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(out);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI TextToDevicePath::convert_node(const CHAR16*)
{
    return nullptr;
}
