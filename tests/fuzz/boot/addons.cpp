// Addons as the stub loads them from "\loader\addons" and the image's own drop-in
// directory: each image loaded by the firmware, its sections found in memory, its
// ".uname" compared, its command line sanitised and appended, its devicetrees installed
// and its initrds and microcode measured into the initrd list.
// Input: one control byte (bit 0: a TPM measures; bit 1: the stub has a ".uname", the
// text below; bit 2: a fix-up protocol for devicetrees; bit 3: the second addon lies in
// the image's own directory, else beside the first), a NUL-terminated ".uname" text of the
// stub, a u32 n, n bytes of the first addon file ("a.addon.efi"), then the second addon
// file ("b.addon.efi"). The firmware loads whatever of them is a PE image it can place.
#include <string.h>

#include <string>
#include <vector>

#include "boot/addons.h"
#include "boot/cmdline.h"
#include "boot/devicetree.h"
#include "boot/efi-globals.h"
#include "boot/initrds.h"
#include "efi/guids.h"
#include "fake_firmware/device_path.h"
#include "fake_firmware/dt_fixup.h"
#include "fake_firmware/file_system.h"
#include "fake_firmware/tcg2.h"
#include "fuzz_input.h"
#include "stub_firmware.h"

namespace {

void check_blobs(const NamedAddons& addons)
{
    for (size_t i = 0; i < addons.size(); i++) {
        const named_addon& a = addons.data()[i];
        if (!a.filename || !a.blob.iov_base || a.blob.iov_len == 0)
            fuzz_fail("an addon collected without its name or bytes");
        std::u16string name(a.filename);
        if (name != u"a.addon.efi" && name != u"b.addon.efi")
            fuzz_fail("an addon collected under a name that is no addon's");
    }
}

void check_line(const char16_t* line)
{
    for (const char16_t* p = line; p && *p; p++)
        if (*p < 0x20 || *p == 0x7F)
            fuzz_fail("a control character left in the addons' command line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    uint8_t control = in.take<uint8_t>();
    std::string uname = in.take_string();
    uint32_t first_size = in.take<uint32_t>();
    ByteView first = in.take_bytes(first_size);
    ByteView second = in.rest();

    StubFirmware firmware;
    auto& fw = firmware.fw();
    if (control & 1)
        fw.module<fake_firmware::Tpm>().install();
    if (control & 4)
        fw.module<fake_firmware::DtFixup>().install(4096, 0x1234);
    auto& fs = fw.module<fake_firmware::FileSystems>().create(fake_firmware::DevicePath().pci(1, 0));
    fs.add_file(u"\\loader\\addons\\a.addon.efi", std::vector<uint8_t>(first.data, first.data + first.size));
    fs.add_file((control & 8) ? u"\\EFI\\Linux\\uki.efi.extra.d\\b.addon.efi" : u"\\loader\\addons\\b.addon.efi",
                std::vector<uint8_t>(second.data, second.data + second.size));
    fake_firmware::DevicePath file_path = fake_firmware::DevicePath().file(u"\\EFI\\Linux\\uki.efi");
    EFI_LOADED_IMAGE_PROTOCOL* loaded = fw.loaded_image();
    loaded->DeviceHandle = fs.handle();
    loaded->FilePath = file_path.get();

    {
        devicetree_state devicetree;
        PoolPtr<char16_t> cmdline;
        PoolPtr<char16_t> cmdline_addons;
        NamedAddons dt, initrd, ucode;
        int measured = -1;
        load_all_addons(fw.image_handle(), loaded, (control & 2) ? uname.c_str() : nullptr, &cmdline_addons, &dt,
                        &initrd, &ucode);
        check_line(cmdline_addons.get());
        check_blobs(dt);
        check_blobs(initrd);
        check_blobs(ucode);
        cmdline_append_addons(&cmdline, cmdline_addons.get(), &measured);
        check_line(cmdline.get());
        install_addon_devicetrees(&devicetree, dt.data(), dt.size(), &measured);
        iovec slots[_INITRD_MAX] = {};
        size_t n = 0;
        PoolPtr<iovec> all(
            build_all_initrds(slots, ucode.data(), ucode.size(), initrd.data(), initrd.size(), &measured, &n));
        if (n > ucode.size() + initrd.size())
            fuzz_fail("more initrds than addons gave");
    }
    if (fw.configuration_table(EFI_DTB_TABLE_GUID))
        fuzz_fail("an addon's devicetree is still installed after the clean-up");
    loaded->DeviceHandle = nullptr;
    loaded->FilePath = nullptr;
    return 0;
}
