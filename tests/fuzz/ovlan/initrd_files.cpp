// "initrd=" options: the paths in the load options (after an EFI_LOAD_OPTION is
// unwrapped), each a file on the image's own volume or on a volume that the path's
// device-path text names, read and joined into one page buffer.
// Input: one control byte (bit 0: nochunk; bit 1: the firmware converts device-path
// text; bit 2: a soft limit below all memory), then the LoadOptions (UTF-16). Each file
// holds one byte value of its own, so a result is checked to be whole files only.
#include <vector>

#include "efi/guids.h"
#include "fake_firmware/device_path.h"
#include "fake_firmware/file_system.h"
#include "fuzz_input.h"
#include "helpers.h"
#include "initrd.h"
#include "ovlan_firmware.h"
#include "text_to_device_path.h"

namespace {

using fake_firmware::DevicePath;

constexpr EFI_GUID ESP_GUID = efi_guid("6f1d2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b");
constexpr EFI_GUID PART2_GUID = efi_guid("8a9d1b4e-52f0-4c61-9e0a-3f6d2b7c1e55");
constexpr EFI_GUID OTHER_MEDIA_GUID = efi_guid("0d4c7e2a-91b3-4f5e-a6d8-2c1b9e7f3a40");
constexpr uint64_t NO_LIMIT = ~uint64_t{0};

struct File {
    bool on_esp;
    const char16_t* path;
    size_t size;  // filled with its index + 1
};
// Small, so that an input naming them many times stays quick; one of them takes more
// than a page.
const File FILES[] = {
    {true, u"\\EFI\\a.img", 100}, {true, u"\\EFI\\b.img", 700}, {true, u"\\empty", 0},
    {true, u"\\c", 1},            {false, u"\\EFI\\a.img", 7},  {false, u"\\d.img", 5000},
};

// Whole files one after the other: each run of a file's byte value is that file's size.
void check_whole_files(const uint8_t* p, uint64_t size)
{
    for (uint64_t at = 0; at < size;) {
        uint8_t value = p[at];
        if (value == 0 || value > sizeof FILES / sizeof FILES[0])
            fuzz_fail("the initrd holds a byte of no file");
        size_t n = FILES[value - 1].size;
        for (size_t i = 0; i < n; i++)
            if (at + i >= size || p[at + i] != value)
                fuzz_fail("the initrd holds part of a file");
        at += n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    uint8_t control = in.take<uint8_t>();
    std::vector<uint8_t> options = exact_copy(in.rest());

    OvlanFirmware firmware;
    auto& fw = firmware.fw();
    DevicePath esp_path = DevicePath().pci(1, 0).hard_drive(1, 2048, 0x10000, ESP_GUID);
    DevicePath part2_path = DevicePath().pci(2, 0).hard_drive(2, 4096, 0x10000, PART2_GUID);
    auto& esp = fw.module<fake_firmware::FileSystems>().create(esp_path);
    auto& part2 = fw.module<fake_firmware::FileSystems>().create(part2_path);
    for (size_t i = 0; i < sizeof FILES / sizeof FILES[0]; i++)
        (FILES[i].on_esp ? esp : part2).add_file(FILES[i].path, std::vector<uint8_t>(FILES[i].size, uint8_t(i + 1)));
    fw.loaded_image()->DeviceHandle = esp.handle();
    TextToDevicePath text;
    if (control & 2) {
        text.name(u"P2", part2_path);
        text.name(u"P2V", DevicePath(part2_path).vendor_media(OTHER_MEDIA_GUID));
        text.install(fw);
    }
    fw.loaded_image()->LoadOptions = options.empty() ? nullptr : options.data();
    fw.loaded_image()->LoadOptionsSize = static_cast<UINT32>(options.size());

    stub_options stub{};
    stub.nochunk = control & 1;
    uint64_t soft_limit = control & 4 ? 0xFFFFF : 0x7FFFFFFF;
    EFI_PHYSICAL_ADDRESS base = 0;
    uint64_t loaded = 0;
    EFI_STATUS status =
        initrd_load_from_files(stub, fw.loaded_image(), u"initrd=", 14, soft_limit, NO_LIMIT, &base, &loaded);
    if (status == EFI_SUCCESS) {
        if (!loaded)
            fuzz_fail("success without an initrd");
        check_whole_files(reinterpret_cast<const uint8_t*>(base), loaded);
        pages_free(loaded, base);
    } else if (status == EFI_NOT_READY && loaded) {
        fuzz_fail("nothing loaded, yet a size");
    }
    fw.loaded_image()->LoadOptions = nullptr;
    fw.loaded_image()->LoadOptionsSize = 0;
    return 0;
}
