// Flattened devicetree blobs as the stub meets them in ".dtb", ".dtbauto", addons and the
// firmware's table: the root node's "compatible" value, matching a candidate against a
// compatible string, and installing a copy with the firmware's fix-ups.
// Input: one control byte (bit 0: a fix-up protocol that asks for room beyond the blob,
// its bits 4-7 the kilobytes; bit 1: the view is one byte longer than the blob, as a
// section padded by the loader), one byte n, the NUL-terminated string to match (at most
// n bytes, a NUL added), then the blob, placed 4-byte aligned in a buffer of its size.
#include <string.h>

#include <string>
#include <vector>

#include "boot/devicetree.h"
#include "boot/efi-globals.h"
#include "boot/fdt.h"
#include "boot/util.h"
#include "efi/guids.h"
#include "fake_firmware/dt_fixup.h"
#include "fuzz_input.h"
#include "stub_firmware.h"

namespace {

void check_compatible(ByteView fdt, ByteView value)
{
    if (!value.data)
        return;
    if (value.size == 0 || value.data[value.size - 1] != 0)
        fuzz_fail("a compatible value without its final NUL");
    if (value.data < fdt.data || value.size > fdt.size || value.data - fdt.data > static_cast<ptrdiff_t>(fdt.size - value.size))
        fuzz_fail("the compatible value lies outside the blob");
    uint32_t totalsize = 0;
    fdt.read_be(4, &totalsize);  // the header's totalsize
    if (static_cast<size_t>(value.data - fdt.data) + value.size > totalsize)
        fuzz_fail("the compatible value lies beyond totalsize");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    uint8_t control = in.take<uint8_t>();
    uint8_t n = in.take<uint8_t>();
    ByteView wanted_bytes = in.take_bytes(n);
    std::string wanted(reinterpret_cast<const char*>(wanted_bytes.data), wanted_bytes.size);
    wanted = wanted.c_str();
    ByteView blob_bytes = in.rest();
    if (blob_bytes.size == 0)
        return 0;

    StubFirmware firmware;
    size_t view_size = blob_bytes.size + ((control & 2) ? 1 : 0);
    std::vector<uint8_t> blob(view_size, 0);
    memcpy(blob.data(), blob_bytes.data, blob_bytes.size);
    ByteView fdt(blob.data(), blob.size());

    ByteView value = devicetree_get_compatible(fdt);
    check_compatible(fdt, value);
    EFI_STATUS match = devicetree_match_by_compatible(fdt, wanted.c_str());
    if (match == EFI_SUCCESS &&
        (!value.data || strnlen(reinterpret_cast<const char*>(value.data), value.size) != wanted.size() ||
         memcmp(value.data, wanted.data(), wanted.size()) != 0))
        fuzz_fail("a match whose first compatible string differs");
    if (match == EFI_NOT_FOUND && value.data && strcmp(reinterpret_cast<const char*>(value.data), wanted.c_str()) == 0)
        fuzz_fail("no match although the first compatible string is the one asked for");
    if (value.data && match == EFI_INVALID_PARAMETER)
        fuzz_fail("a blob with a compatible value called invalid");
    // The value of the first compatible string matches itself.
    if (value.data && devicetree_match_by_compatible(fdt, reinterpret_cast<const char*>(value.data)) != EFI_SUCCESS)
        fuzz_fail("the blob's own compatible string does not match it");

    if (control & 1)
        firmware.fw().module<fake_firmware::DtFixup>().install((control >> 4) * 1024u, 0x1234);
    {
        devicetree_state state;
        EFI_STATUS err = devicetree_install_from_memory(&state, fdt.data, fdt.size);
        auto* installed = static_cast<const uint8_t*>(firmware.fw().configuration_table(EFI_DTB_TABLE_GUID));
        if (err == EFI_SUCCESS) {
            if (!installed || state.pages == 0 || installed != reinterpret_cast<const uint8_t*>(state.addr))
                fuzz_fail("an install that left no copy in the table");
            // The fix-up stamps boot_cpuid_phys (bytes 28 to 31); the rest is the blob's.
            for (size_t i = 0; i < fdt.size; i++)
                if (installed[i] != fdt.data[i] && !((control & 1) && i >= 28 && i < 32))
                    fuzz_fail("the installed copy differs from the blob");
        } else if (installed) {
            fuzz_fail("a failed install left a table");
        }
    }
    if (firmware.fw().configuration_table(EFI_DTB_TABLE_GUID))
        fuzz_fail("the table is still installed after the clean-up");
    return 0;
}
