/*
 * Builds EFI device paths and turns them into text. A path is a packed run of nodes, each giving
 * its own length, closed by an end node. Both builders copy the leading bytes of an existing path
 * into a new pool block, add at most one node and write a fresh end node, leaving their inputs
 * untouched. For text the firmware's protocol is preferred, and the walk over the nodes here
 * serves only when that protocol is not found.
 */
#include "boot/device-path-util.h"

#include "boot/assert.h"
#include "boot/efi-globals.h"
#include "boot/efi-printf.h"
#include "boot/efi-string.h"
#include "boot/util.h"
#include "efi/guids.h"

EFI_DEVICE_PATH_PROTOCOL* device_path_replace_node(const EFI_DEVICE_PATH_PROTOCOL* path,
                                                   const EFI_DEVICE_PATH_PROTOCOL* node,
                                                   const EFI_DEVICE_PATH_PROTOCOL* replacement)
{
    ASSERT(path);
    // The node must point into path itself, as the prefix is the byte distance between them.
    // Everything from that node on is dropped, not just the one node; a null replacement simply
    // ends the path there. With node 24 bytes in and a 20-byte replacement the result has 24 + 20
    // + 4 = 48 bytes.
    size_t prefix = static_cast<size_t>(reinterpret_cast<const uint8_t*>(node) - reinterpret_cast<const uint8_t*>(path));
    size_t middle = replacement ? device_path_node_length(replacement) : 0;
    constexpr EFI_DEVICE_PATH_PROTOCOL end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};

    auto* result = static_cast<uint8_t*>(xmalloc(prefix + middle + sizeof(end)));
    mem_copy(result, path, prefix);
    mem_copy(result + prefix, replacement, middle);
    mem_copy(result + prefix + middle, &end, sizeof(end));
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(result);
}

namespace {

char16_t* hex_of(const uint8_t* bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    // Two digits per byte and a NUL: the bytes 0A FF give "0aff" in 5 units.
    char16_t* text = xnew_array<char16_t>(2 * n + 1);
    for (size_t i = 0; i < n; i++) {
        text[2 * i] = static_cast<char16_t>(digits[bytes[i] >> 4]);
        text[2 * i + 1] = static_cast<char16_t>(digits[bytes[i] & 0xF]);
    }
    text[2 * n] = u'\0';
    return text;
}

// The text of a path for firmware without the device-path-to-text protocol.
EFI_STATUS device_path_to_str_fallback(const EFI_DEVICE_PATH_PROTOCOL* path, char16_t** ret)
{
    // Stays null until the first node is printed, which is how the branches below know to leave
    // out the separator. A path holding only its end node therefore succeeds with *ret set to
    // NULL.
    PoolPtr<char16_t> text;
    for (const EFI_DEVICE_PATH_PROTOCOL* node = path;; node = device_path_next_node(node)) {
        if (device_path_is_end(node))
            break;
        size_t len = device_path_node_length(node);
        if (len < sizeof(EFI_DEVICE_PATH_PROTOCOL))
            return EFI_INVALID_PARAMETER;  // not a device-path node; the walk could not go on

        const char16_t* previous = text ? text.get() : u"";
        const uint8_t* payload = reinterpret_cast<const uint8_t*>(node) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
        size_t payload_len = len - sizeof(EFI_DEVICE_PATH_PROTOCOL);
        char16_t* next;
        // An end-of-instance node does not stop the walk; the next instance follows its comma. In
        // the file-path branch the precision keeps the read inside the node, whose name need not
        // end in a NUL.
        if (node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE)
            next = str16_printf_alloc("%ls%s,", previous, text ? "\\" : "");
        else if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP)
            next = str16_printf_alloc("%ls%s%.*ls", previous, text ? "\\" : "",
                                      static_cast<int>(payload_len / sizeof(char16_t)),
                                      reinterpret_cast<const char16_t*>(payload));
        else {
            // A node of type 1, subtype 1 with payload 00 01 prints as "Path(1,1,0001)", and
            // without payload as "Path(1,1)".
            PoolPtr<char16_t> hex(hex_of(payload, payload_len));
            next = str16_printf_alloc("%ls%sPath(%u,%u%s%ls)", previous, text ? "/" : "", node->Type,
                                      node->SubType, payload_len > 0 ? "," : "", hex.get());
        }
        // The old text may be let go only now, because previous points into it while next is being
        // formatted.
        text.reset(next);
    }
    *ret = text.release();
    return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS device_path_to_str(const EFI_DEVICE_PATH_PROTOCOL* path, char16_t** ret)
{
    ASSERT(path);
    ASSERT(ret);

    EFI_DEVICE_PATH_TO_TEXT_PROTOCOL* to_text = nullptr;
    if (BS->LocateProtocol(&EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&to_text)) ==
            EFI_SUCCESS &&
        to_text) {
        char16_t* text = to_text->ConvertDevicePathToText(path, false, false);
        // A failed conversion is reported as lack of memory; the fallback is not tried.
        if (!text)
            return EFI_OUT_OF_RESOURCES;
        *ret = text;
        return EFI_SUCCESS;
    }
    return device_path_to_str_fallback(path, ret);
}

EFI_STATUS make_file_device_path(EFI_HANDLE device, const char16_t* file, EFI_DEVICE_PATH_PROTOCOL** ret)
{
    ASSERT(file);
    ASSERT(ret);
    EFI_DEVICE_PATH_PROTOCOL* device_path = nullptr;
    EFI_STATUS err = BS->HandleProtocol(device, &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<void**>(&device_path));
    if (err != EFI_SUCCESS)
        return err;
    if (!device_path)
        return EFI_NOT_FOUND;

    size_t prefix = 0;
    // Adds up the bytes before the end node, which is left out because a new one is written. A
    // length below the 4-byte node header is refused, since a length of 0 would keep the walk on
    // the same node for ever.
    for (const EFI_DEVICE_PATH_PROTOCOL* node = device_path; !device_path_is_end(node);
         node = device_path_next_node(node)) {
        if (device_path_node_length(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL))
            return EFI_INVALID_PARAMETER;
        prefix += device_path_node_length(node);
    }
    size_t name_size = (strlen16(file) + 1) * sizeof(char16_t);
    // A node's length field has 16 bits and includes its 4-byte header, so the name with its NUL
    // may take at most 65531 bytes.
    if (name_size > 0xFFFF - sizeof(EFI_DEVICE_PATH_PROTOCOL))
        return EFI_INVALID_PARAMETER;
    size_t node_size = sizeof(EFI_DEVICE_PATH_PROTOCOL) + name_size;
    // The length is stored low byte first: 300 is 0x012C and becomes {0x2C, 0x01}.
    const EFI_DEVICE_PATH_PROTOCOL file_node = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP,
                                                {static_cast<UINT8>(node_size), static_cast<UINT8>(node_size >> 8)}};
    constexpr EFI_DEVICE_PATH_PROTOCOL end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};

    auto* result = static_cast<uint8_t*>(xmalloc(prefix + node_size + sizeof(end)));
    mem_copy(result, device_path, prefix);
    mem_copy(result + prefix, &file_node, sizeof(file_node));
    // The name goes in with its NUL, copied as bytes because the prefix may end at an odd offset.
    mem_copy(result + prefix + sizeof(file_node), file, name_size);
    mem_copy(result + prefix + node_size, &end, sizeof(end));
    *ret = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(result);
    return EFI_SUCCESS;
}
