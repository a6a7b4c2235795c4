#pragma once
// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL over the texts a test names: each '/'-separated
// part is a registered device path or else a file-path node, as firmware converts unknown
// node texts. The result is pool memory of the caller's. One converter at a time.
#include <map>
#include <string>

#include <efi/protocols/device_path.h>
#include <fake_firmware/device_path.h>
#include <fake_firmware/firmware.h>

class TextToDevicePath {
public:
    TextToDevicePath();
    ~TextToDevicePath();
    TextToDevicePath(const TextToDevicePath&) = delete;
    TextToDevicePath& operator=(const TextToDevicePath&) = delete;

    void install(fake_firmware::FakeFirmware& fw);
    void name(std::u16string text, fake_firmware::DevicePath path);
    unsigned calls = 0;

private:
    static EFI_DEVICE_PATH_PROTOCOL* EFIAPI convert(const CHAR16* text);
    static EFI_DEVICE_PATH_PROTOCOL* EFIAPI convert_node(const CHAR16* text);
    static inline TextToDevicePath* current = nullptr;
    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL protocol_{convert_node, convert};
    std::map<std::u16string, fake_firmware::DevicePath> known_;
};
