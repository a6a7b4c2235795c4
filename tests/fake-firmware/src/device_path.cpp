/*
 * Builds, measures and prints UEFI device paths, which are packed chains of nodes closed by an end
 * node. The builder methods form a payload and pass it to node(), which adds the header and
 * inserts the result before the last four bytes of the buffer, where the end node sits; they
 * return the object so calls can be chained. Reading goes through device_path_nodes(), which
 * checks the lengths once so that the length, file path and text functions can walk the nodes
 * without repeating the bounds checks. Parsed nodes point into the caller's bytes and are valid
 * only as long as those are.
 */
#include "fake_firmware/device_path.h"

#include <stdio.h>
#include <string.h>

#include <stdexcept>

#include "fake_firmware/text.h"

namespace fake_firmware {

namespace {

// The last two bytes are the node length, 4, in little-endian order.
const uint8_t kEnd[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

// Put together byte by byte because nodes are packed and may start at an odd address.
uint16_t node_length(const uint8_t* p) {
    return static_cast<uint16_t>(p[2] | (p[3] << 8));
}

// Appends the value's bytes in host order without padding, which memcpy allows for any alignment.
template <class T>
void put(std::vector<uint8_t>& v, T value) {
    uint8_t b[sizeof(T)];
    memcpy(b, &value, sizeof(T));
    v.insert(v.end(), b, b + sizeof(T));
}

std::string hexnum(uint64_t v) {
    // The longest result is "0x", 16 digits and the terminator, 19 bytes in all.
    char buf[24];
    snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

}  // namespace

// Even an empty path holds an end node, so the builders can always step back four bytes from the
// end.
DevicePath::DevicePath() : bytes_(kEnd, kEnd + 4) {}

DevicePath DevicePath::from(const EFI_DEVICE_PATH_PROTOCOL* path) {
    auto length = device_path_length(path);
    // A null path and one with broken lengths both end up here, as device_path_length() reports
    // them alike.
    if (!length)
        throw std::invalid_argument("malformed device path");
    DevicePath out;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(path);
    out.bytes_.insert(out.bytes_.begin(), p, p + *length);
    return out;
}

DevicePath& DevicePath::node(UINT8 type, UINT8 subtype, const void* payload, size_t payload_size) {
    // The 16-bit length field counts the four header bytes too, which leaves at most 65531 bytes
    // of payload.
    if (payload_size + 4 > 0xFFFF)
        throw std::invalid_argument("device-path node too long");
    // The length is stored low byte first: a 2-byte payload gives length 6, written as 06 00.
    std::vector<uint8_t> n = {type, subtype, static_cast<uint8_t>((payload_size + 4) & 0xFF),
                              static_cast<uint8_t>((payload_size + 4) >> 8)};
    const uint8_t* b = static_cast<const uint8_t*>(payload);
    n.insert(n.end(), b, b + payload_size);
    bytes_.insert(bytes_.end() - 4, n.begin(), n.end());
    return *this;
}

DevicePath& DevicePath::acpi(UINT32 hid, UINT32 uid) {
    std::vector<uint8_t> p;
    put(p, hid);
    put(p, uid);
    return node(ACPI_DEVICE_PATH, ACPI_DP, p.data(), p.size());
}

DevicePath& DevicePath::pci(UINT8 device, UINT8 function) {
    // The node stores the function before the device, the reverse of the parameter order. Device
    // 0x1f, function 2 becomes 02 1f.
    uint8_t p[2] = {function, device};
    return node(HARDWARE_DEVICE_PATH, HW_PCI_DP, p, 2);
}

DevicePath& DevicePath::sata(UINT16 port, UINT16 multiplier, UINT16 lun) {
    std::vector<uint8_t> p;
    put(p, port);
    put(p, multiplier);
    put(p, lun);
    return node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, p.data(), p.size());
}

DevicePath& DevicePath::nvme(UINT32 namespace_id) {
    std::vector<uint8_t> p;
    put(p, namespace_id);
    // Fills the 8-byte EUI-64 field that follows the namespace number, for a node of 16 bytes in
    // total.
    put(p, static_cast<UINT64>(0));
    return node(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, p.data(), p.size());
}

DevicePath& DevicePath::hard_drive(UINT32 number, UINT64 start, UINT64 size, const EFI_GUID& partition_guid) {
    // Zeroing the whole structure first gives unset fields a defined value.
    HARDDRIVE_DEVICE_PATH hd{};
    hd.PartitionNumber = number;
    hd.PartitionStart = start;
    hd.PartitionSize = size;
    memcpy(hd.Signature, &partition_guid, 16);
    hd.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
    hd.SignatureType = SIGNATURE_TYPE_GUID;
    // Skips the structure's own four header bytes, because node() writes a header itself; passing
    // them would shift the payload.
    return node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, reinterpret_cast<uint8_t*>(&hd) + 4, sizeof(hd) - 4);
}

DevicePath& DevicePath::hard_drive_mbr(UINT32 number, UINT64 start, UINT64 size, UINT32 disk_signature) {
    HARDDRIVE_DEVICE_PATH hd{};
    hd.PartitionNumber = number;
    hd.PartitionStart = start;
    hd.PartitionSize = size;
    // An MBR disk signature takes just 4 of the 16 signature bytes; the other 12 stay zero from
    // the initialisation above.
    memcpy(hd.Signature, &disk_signature, 4);
    hd.MBRType = MBR_TYPE_PCAT;
    hd.SignatureType = SIGNATURE_TYPE_MBR;
    return node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, reinterpret_cast<uint8_t*>(&hd) + 4, sizeof(hd) - 4);
}

DevicePath& DevicePath::vendor_media(const EFI_GUID& guid) {
    return node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, &guid, sizeof(guid));
}

DevicePath& DevicePath::vendor_hardware(const EFI_GUID& guid) {
    return node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, &guid, sizeof(guid));
}

DevicePath& DevicePath::file(std::u16string_view path) {
    // The copy guarantees a terminator, which a string view need not have. It is counted in the
    // payload: two characters take (2 + 1) * 2 = 6 bytes.
    std::u16string text(path);
    return node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, text.c_str(), (text.size() + 1) * 2);
}

DevicePath& DevicePath::append(const DevicePath& other) {
    // Leaves out the other path's end node, since this buffer already finishes with one.
    bytes_.insert(bytes_.end() - 4, other.bytes_.begin(), other.bytes_.end() - 4);
    return *this;
}

std::string DevicePath::text() const {
    return device_path_text(get());
}

// Returns nothing for a null path, a node shorter than its header, or a chain that runs past the
// limit before an end node. The end node itself is not part of the list.
std::optional<std::vector<DevicePathNode>> device_path_nodes(const EFI_DEVICE_PATH_PROTOCOL* path, size_t limit) {
    if (!path)
        return std::nullopt;
    std::vector<DevicePathNode> nodes;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(path);
    size_t offset = 0;
    while (true) {
        // The offset never exceeds the limit, so this subtraction cannot wrap around.
        if (limit - offset < 4)
            return std::nullopt;
        uint16_t length = node_length(p + offset);
        // Refusing lengths below 4 also guarantees progress; a zero length would otherwise loop
        // forever.
        if (length < 4 || length > limit - offset)
            return std::nullopt;
        // Only the type is compared, so an end-of-instance node stops the walk as well.
        if (p[offset] == END_DEVICE_PATH_TYPE)
            return nodes;
        nodes.push_back(DevicePathNode{p[offset], p[offset + 1], p + offset, length});
        offset += length;
    }
}

std::optional<size_t> device_path_length(const EFI_DEVICE_PATH_PROTOCOL* path, size_t limit) {
    auto nodes = device_path_nodes(path, limit);
    if (!nodes)
        return std::nullopt;
    // Starts at 4 for the end node that the list leaves out: a path with one PCI node of 6 bytes
    // measures 10.
    size_t n = 4;
    for (const auto& node : *nodes)
        n += node.length;
    return n;
}

std::optional<std::u16string> file_path_of(const EFI_DEVICE_PATH_PROTOCOL* path) {
    auto nodes = device_path_nodes(path);
    if (!nodes)
        return std::nullopt;
    std::u16string out;
    for (const auto& n : *nodes) {
        // One node of another kind makes the whole path unsuitable, so callers must pass just the
        // file part. A path with nothing but an end node gives an empty string, not a failure.
        if (n.type != MEDIA_DEVICE_PATH || n.subtype != MEDIA_FILEPATH_DP)
            return std::nullopt;
        std::u16string part;
        // Begins after the header and stops at a terminator or the node's end, so an unterminated
        // name is accepted and an odd last byte is ignored.
        for (size_t i = 4; i + 1 < n.length; i += 2) {
            char16_t c = static_cast<char16_t>(n.data[i] | (n.data[i + 1] << 8));
            if (c == 0)
                break;
            part += c;
        }
        // Adds a separator when neither side brings one: "\EFI" followed by "BOOT" gives
        // "\EFI\BOOT".
        if (!out.empty() && out.back() != u'\\' && !part.empty() && part.front() != u'\\')
            out += u'\\';
        out += part;
    }
    return out;
}

std::string device_path_text(const EFI_DEVICE_PATH_PROTOCOL* path) {
    auto nodes = device_path_nodes(path);
    if (!nodes)
        return "<malformed device path>";
    std::string out;
    for (const auto& n : *nodes) {
        if (!out.empty())
            out += "/";
        const uint8_t* d = n.data + 4;
        size_t len = n.length - 4;
        // Reads through memcpy because fields may be unaligned, and yields 0 when the field would
        // pass the node's end.
        auto u32 = [&](size_t o) {
            uint32_t v = 0;
            if (o + 4 <= len)
                memcpy(&v, d + o, 4);
            return v;
        };
        auto u64 = [&](size_t o) {
            uint64_t v = 0;
            if (o + 8 <= len)
                memcpy(&v, d + o, 8);
            return v;
        };
        // The length tests in this chain guard the direct reads from d. A known node that is too
        // short falls through to the generic form with its type and subtype numbers.
        if (n.type == HARDWARE_DEVICE_PATH && n.subtype == HW_PCI_DP && len >= 2) {
            out += "Pci(" + hexnum(d[1]) + "," + hexnum(d[0]) + ")";
        } else if (n.type == ACPI_DEVICE_PATH && n.subtype == ACPI_DP && len >= 8) {
            out += "Acpi(" + hexnum(u32(0)) + "," + hexnum(u32(4)) + ")";
        } else if (n.type == MEDIA_DEVICE_PATH && n.subtype == MEDIA_HARDDRIVE_DP && len >= 38) {
            EFI_GUID g;
            memcpy(&g, d + 20, 16);
            // Payload offsets: partition number at 0, start at 4, size at 12, signature at 20 and
            // signature type at 37, hence the minimum of 38 bytes. For MBR disks the signature
            // value is not printed.
            out += "HD(" + std::to_string(u32(0)) + "," + (d[37] == SIGNATURE_TYPE_GUID ? "GPT," + guid_text(g) : "MBR") +
                   "," + hexnum(u64(4)) + "," + hexnum(u64(12)) + ")";
        } else if (n.type == MEDIA_DEVICE_PATH && n.subtype == MEDIA_VENDOR_DP && len >= 16) {
            EFI_GUID g;
            memcpy(&g, d, 16);
            out += "VenMedia(" + guid_text(g) + ")";
        } else if (n.type == MEDIA_DEVICE_PATH && n.subtype == MEDIA_FILEPATH_DP) {
            std::u16string name;
            for (size_t i = 0; i + 1 < len; i += 2) {
                char16_t c = static_cast<char16_t>(d[i] | (d[i + 1] << 8));
                if (!c)
                    break;
                name += c;
            }
            out += to_utf8(name);
        } else {
            out += "Path(" + std::to_string(n.type) + "," + std::to_string(n.subtype) + ")";
        }
    }
    return out;
}

}  // namespace fake_firmware
