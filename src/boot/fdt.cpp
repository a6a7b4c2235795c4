/*
 * Finds the root node's "compatible" value in a devicetree blob and compares its first string with
 * a given one. The header is checked first and yields two views, one of the structure block and
 * one of the strings block. The structure block is then walked as big-endian words, with property
 * names looked up in the strings block. Results are views into the caller's blob, so they last
 * only as long as it does.
 */
#include "boot/fdt.h"

#include "boot/assert.h"

namespace {

constexpr uint32_t FDT_BEGIN_NODE = 1;
constexpr uint32_t FDT_PROP = 3;
constexpr uint32_t FDT_NOP = 4;
constexpr size_t FDT_TOTALSIZE = 4;
constexpr size_t FDT_OFF_DT_STRUCT = 8;
constexpr size_t FDT_OFF_DT_STRINGS = 12;
constexpr size_t FDT_SIZE_DT_STRINGS = 32;
constexpr size_t FDT_SIZE_DT_STRUCT = 36;

// The NUL takes part in the comparison so that a longer name such as "compatible-x" does not
// match.
constexpr char COMPATIBLE[] = "compatible";  // compared with its NUL

bool aligned(ByteView v)
{
    return reinterpret_cast<uintptr_t>(v.data) % 4 == 0;
}

struct Blocks {
    ByteView structure;
    ByteView strings;
};

// The structure and strings blocks, each inside totalsize, the structure block whole
// words in front of the strings block.
bool fdt_blocks(ByteView fdt, Blocks* ret)
{
    uint32_t magic, totalsize, off_struct, off_strings, size_strings, size_struct;
    if (!fdt.read_be(0, &magic) || magic != FDT_MAGIC || !fdt.read_be(FDT_TOTALSIZE, &totalsize) ||
        !fdt.read_be(FDT_OFF_DT_STRUCT, &off_struct) || !fdt.read_be(FDT_OFF_DT_STRINGS, &off_strings) ||
        !fdt.read_be(FDT_SIZE_DT_STRINGS, &size_strings) || !fdt.read_be(FDT_SIZE_DT_STRUCT, &size_struct))
        return false;
    if (totalsize > fdt.size)
        return false;
    // The sum is made in 64 bits: 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits and pass.
    if (uint64_t{off_strings} + size_strings > totalsize)
        return false;
    if (off_struct % 4 != 0 || size_struct % 4 != 0 || uint64_t{off_struct} + size_struct > off_strings)
        return false;
    ret->structure = fdt.sub(off_struct, size_struct);
    ret->strings = fdt.sub(off_strings, size_strings);
    return true;
}

// Reads the big-endian word with index i, counted in words and not bytes; callers keep i below the
// block's word count.
uint32_t word(ByteView block, uint64_t i)
{
    uint32_t v = 0;
    block.read_be(static_cast<size_t>(i * 4), &v);
    return v;
}

// Whether the strings block holds "compatible" and its NUL at `name_offset`.
bool names_compatible(ByteView strings, uint32_t name_offset)
{
    ByteView name = strings.sub(name_offset, sizeof COMPATIBLE);
    if (!name.data)
        return false;
    for (size_t i = 0; i < sizeof COMPATIBLE; i++)
        if (name.data[i] != static_cast<uint8_t>(COMPATIBLE[i]))
            return false;
    return true;
}

}  // namespace

ByteView devicetree_get_compatible(ByteView fdt)
{
    ASSERT(fdt.data);
    Blocks b;
    if (!aligned(fdt) || !fdt_blocks(fdt, &b))
        return {};

    // Positions are counted in words, since every token starts on a 4-byte boundary.
    const uint64_t n = b.structure.size / 4;
    for (uint64_t i = 0; i < n;) {
        switch (word(b.structure, i)) {
        case FDT_BEGIN_NODE:
            // Only the root node, whose name is empty: one zero word.
            if (i + 1 >= n || word(b.structure, i + 1) != 0)
                return {};
            i += 2;
            break;
        case FDT_NOP:
            i++;
            break;
        case FDT_PROP: {
            // Length, name offset and at least one value word.
            if (i + 3 >= n)
                return {};
            // The value is padded to whole words: a length of 5 takes (5 + 3) / 4 = 2. In 64 bits
            // even the largest length does not wrap.
            uint64_t length = word(b.structure, i + 1), value_words = (length + 3) / 4;
            uint32_t name_offset = word(b.structure, i + 2);
            // The test above keeps i + 3 below n, so the subtraction cannot go below zero.
            bool fits = value_words <= n - (i + 3);
            if (names_compatible(b.strings, name_offset)) {
                if (length == 0 || !fits)
                    return {};
                // The view has the unpadded length, so its last byte is the final NUL of the
                // string list. Callers depend on that NUL to stop their scans.
                ByteView value = b.structure.sub(static_cast<size_t>((i + 3) * 4), static_cast<size_t>(length));
                if (!value.data || value.data[value.size - 1] != 0)
                    return {};
                return value;
            }
            if (!fits)
                return {};
            // Skips the token, length and name offset as well as the value: with 2 value words, i
            // moves on by 5.
            i += 3 + value_words;
            break;
        }
        default:
            return {};
        }
    }
    return {};
}

EFI_STATUS devicetree_match_by_compatible(ByteView fdt, const char* compatible)
{
    ASSERT(fdt.data);
    ASSERT(compatible);
    uint32_t totalsize;
    if (!aligned(fdt) || fdt.size < FDT_HEADER_SIZE || !fdt.read_be(FDT_TOTALSIZE, &totalsize) || fdt.size < totalsize)
        return EFI_INVALID_PARAMETER;
    ByteView value = devicetree_get_compatible(fdt);
    if (!value.data)
        return EFI_INVALID_PARAMETER;

    // The value ends with a NUL, so its first string ends inside it.
    for (size_t i = 0;; i++) {
        // A shorter value differs at its NUL, so the index does not run past it: "a,b" against
        // "a,bc" stops at index 3. Later strings in the list are not tried.
        if (static_cast<uint8_t>(compatible[i]) != value.data[i])
            return EFI_NOT_FOUND;
        if (compatible[i] == '\0')
            return EFI_SUCCESS;
    }
}
