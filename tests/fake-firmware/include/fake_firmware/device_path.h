#pragma once
// Device paths for tests: a builder for the nodes tests need, and a bounded walker for
// paths that come from the code under test.

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "efi/protocols/device_path.h"

namespace fake_firmware {

// An owned device path; the bytes always end with the end-of-path node.
class DevicePath {
public:
    DevicePath();
    static DevicePath from(const EFI_DEVICE_PATH_PROTOCOL* path);  // copies a well-formed path

    DevicePath& node(UINT8 type, UINT8 subtype, const void* payload, size_t payload_size);
    DevicePath& acpi(UINT32 hid = 0x0A0341D0, UINT32 uid = 0);   // PNP0A03, a PCI root
    DevicePath& pci(UINT8 device, UINT8 function);
    DevicePath& sata(UINT16 port, UINT16 multiplier = 0xFFFF, UINT16 lun = 0);
    DevicePath& nvme(UINT32 namespace_id = 1);
    DevicePath& hard_drive(UINT32 number, UINT64 start, UINT64 size, const EFI_GUID& partition_guid);
    DevicePath& hard_drive_mbr(UINT32 number, UINT64 start, UINT64 size, UINT32 disk_signature);
    DevicePath& vendor_media(const EFI_GUID& guid);
    DevicePath& vendor_hardware(const EFI_GUID& guid);
    DevicePath& file(std::u16string_view path);
    DevicePath& append(const DevicePath& other);  // other's nodes, without its end node

    const EFI_DEVICE_PATH_PROTOCOL* get() const {
        return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes_.data());
    }
    EFI_DEVICE_PATH_PROTOCOL* get() { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bytes_.data()); }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    size_t size() const { return bytes_.size(); }  // with the end node
    std::string text() const;

private:
    std::vector<uint8_t> bytes_;
};

struct DevicePathNode {
    UINT8 type;
    UINT8 subtype;
    const uint8_t* data;   // the whole node, header included
    size_t length;
};

// The nodes of a path up to (not including) its first end node, an end-of-instance node
// also ending the walk. None when a node is shorter than 4 bytes or the path runs past
// `limit` bytes without an end node.
std::optional<std::vector<DevicePathNode>> device_path_nodes(const EFI_DEVICE_PATH_PROTOCOL* path,
                                                             size_t limit = 0x10000);
// Bytes up to the end node, end node excluded; none when malformed.
std::optional<size_t> device_path_length(const EFI_DEVICE_PATH_PROTOCOL* path, size_t limit = 0x10000);
// "PciRoot(0x0)/Pci(0x1,0x0)/HD(1,GPT,...)/\EFI\a.efi" style text, for messages and tests.
std::string device_path_text(const EFI_DEVICE_PATH_PROTOCOL* path);
// The concatenated PathName of file-path nodes; none when another kind of node occurs.
std::optional<std::u16string> file_path_of(const EFI_DEVICE_PATH_PROTOCOL* path);

}  // namespace fake_firmware
