#pragma once
// Walking, rewriting and printing device paths.

#include <stddef.h>

#include "efi/protocols/device_path.h"
#include "efi/status.h"

inline size_t device_path_node_length(const EFI_DEVICE_PATH_PROTOCOL* node) {
    return static_cast<size_t>(node->Length[0]) | static_cast<size_t>(node->Length[1]) << 8;
}

inline bool device_path_is_end(const EFI_DEVICE_PATH_PROTOCOL* node) {
    return node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

inline const EFI_DEVICE_PATH_PROTOCOL* device_path_next_node(const EFI_DEVICE_PATH_PROTOCOL* node) {
    return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(node) +
                                                             device_path_node_length(node));
}

// A new pool device path: the nodes of path before node, then replacement (when given),
// then the end node.
EFI_DEVICE_PATH_PROTOCOL* device_path_replace_node(const EFI_DEVICE_PATH_PROTOCOL* path,
                                                   const EFI_DEVICE_PATH_PROTOCOL* node,
                                                   const EFI_DEVICE_PATH_PROTOCOL* replacement);

// The text of a device path as a pool string (NULL for a path that is only an end node):
// the firmware's device-path-to-text protocol when there is one, else a text of our own.
EFI_STATUS device_path_to_str(const EFI_DEVICE_PATH_PROTOCOL* path, char16_t** ret);

// A new pool device path: the device's own path, a file-path node naming `file` (with its
// NUL) and the end node. The device's status when it has no device path;
// EFI_INVALID_PARAMETER when the file node would not fit its 16-bit length or the
// device's path holds a node shorter than a node header.
EFI_STATUS make_file_device_path(EFI_HANDLE device, const char16_t* file, EFI_DEVICE_PATH_PROTOCOL** ret);
