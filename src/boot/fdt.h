#pragma once
// Reading flattened devicetree (FDT) blobs: the root node's "compatible" property, by
// which ".dtbauto" candidates are told apart. Every blob is untrusted (an image section,
// an addon, the firmware's table); all header and block arithmetic is 64-bit and checked
// against the view.

#include "efi/status.h"
#include "korvane/byte_view.h"

inline constexpr uint32_t FDT_MAGIC = 0xd00dfeed;
inline constexpr size_t FDT_HEADER_SIZE = 40;

// The value of the root node's "compatible" property, its final NUL included, when that
// property comes before the first child node; an empty view otherwise. The blob must be
// 4-byte aligned and its totalsize must lie inside the view.
ByteView devicetree_get_compatible(ByteView fdt);

// EFI_SUCCESS when the blob's first root compatible string equals `compatible` (a
// NUL-terminated string), EFI_NOT_FOUND when it differs, EFI_INVALID_PARAMETER when the
// blob is unaligned, shorter than its header or its totalsize, or has no root compatible
// string.
EFI_STATUS devicetree_match_by_compatible(ByteView fdt, const char* compatible);
