// Reading the root "compatible" property of untrusted devicetree blobs. Built with ASan
// and UBSan: every malformed blob lies in a buffer of exactly its size, so a read past
// it, or past the blocks its header claims, stops the test.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include "boot/assert.h"
#include "boot/fdt.h"
#include "fdt_builder.h"

// Ends the process after printing, so a failed assertion in the code under test cannot pass
// unnoticed or return to code that relied on it.
void efi_assert(const char* expression, const char* file, unsigned line, const char* function)
{
    fprintf(stderr, "assertion %s at %s:%u@%s\n", expression, file, line, function);
    abort();
}

namespace {

using test_fdt::Builder;
using test_fdt::put_be32;

// The view borrows the vector's memory: the vector must outlive it and must not be resized
// meanwhile.
ByteView view(const std::vector<uint8_t>& b)
{
    return ByteView(b.data(), b.size());
}

std::string compatible_of(const std::vector<uint8_t>& blob)
{
    ByteView v = devicetree_get_compatible(view(blob));
    return v.data ? std::string(reinterpret_cast<const char*>(v.data), v.size) : "<none>";
}

// A root node whose first property is "compatible" with value `value` (raw bytes).
Builder root_with(const std::vector<uint8_t>& value)
{
    // The root node is left open, so a caller can append more tokens before build().
    Builder b;
    b.begin_node("").prop("compatible", value);
    return b;
}

// Two strings with their NULs: 12 + 1 and 8 + 1 bytes, 22 in all, the length given in the
// expectations below.
const std::vector<uint8_t> BOARD_A = {'a', 'c', 'm', 'e', ',', 'b', 'o', 'a', 'r', 'd', '-', 'a', 0,
                                      'a', 'c', 'm', 'e', ',', 's', 'o', 'c', 0};

TEST(Fdt, CompatibleOfWellFormedBlobs)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> blob;
        std::string want;
    } cases[] = {
        {"a board", test_fdt::board({"acme,board-a", "acme,soc"}), std::string("acme,board-a\0acme,soc\0", 22)},
        {"after another property and NOPs",
         Builder().begin_node("").nop().prop("model", {'m', 0}).nop().prop("compatible", BOARD_A).end_node().build(),
         std::string("acme,board-a\0acme,soc\0", 22)},
        {"a child node first",
         Builder().begin_node("").begin_node("cpus").end_node().prop("compatible", BOARD_A).end_node().build(),
         "<none>"},
        {"no compatible", Builder().begin_node("").prop("model", {'m', 0}).end_node().build(), "<none>"},
        {"a root with a name", Builder().begin_node("x").prop("compatible", BOARD_A).build(), "<none>"},
        {"value without its NUL", root_with({'a', 'c', 'm', 'e'}).build(), "<none>"},
        {"empty value", root_with({}).nop().build(), "<none>"},
        {"an end token first", Builder().word(test_fdt::END).begin_node("").prop("compatible", BOARD_A).build(),
         "<none>"},
        {"a property name that only starts with compatible",
         Builder().begin_node("").prop("compatible-x", BOARD_A).build(), "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(compatible_of(c.blob), c.want);
    }
}

// Header and property fields near 2^32: arithmetic in 32 bits would wrap them into range.
TEST(Fdt, MalformedBlobsGiveNoCompatible)
{
    // One "compatible" entry plus the default model. The structure takes 80 bytes from offset 56,
    // the strings 17 bytes from offset 136, and the whole blob 153 bytes; the damaged fields below
    // are chosen against these limits.
    const std::vector<uint8_t> good = test_fdt::board({"acme,board-a"});
    // `good` with one 32-bit field replaced.
    auto with = [&](size_t field, uint32_t value) {
        // Each call damages its own copy, so a row differs from the valid blob in one field only
        // and its failure can be traced to that field.
        std::vector<uint8_t> b = good;
        put_be32(b, field, value);
        return b;
    };
    // Offsets of the first property's words: the root's BEGIN_NODE and name, then PROP,
    // length, name offset.
    const size_t off_struct = 56, prop_length = off_struct + 12, prop_name = off_struct + 16;
    // Read back from the blob, most significant byte first, so the rows that sit exactly on a
    // limit still do so if the board's texts change.
    uint32_t strings_size = 0, strings_off = 0;
    for (int i = 0; i < 4; i++) {
        strings_size = strings_size << 8 | good[test_fdt::SIZE_DT_STRINGS + i];
        strings_off = strings_off << 8 | good[test_fdt::OFF_DT_STRINGS + i];
    }
    std::vector<uint8_t> truncated = good;
    // Only the buffer shrinks; the header still claims the full size.
    truncated.resize(good.size() - 1);

    // Some rows work by wrapping. A structure size of 0xFFFFFFF0 added to offset 56 gives 40 in 32
    // bits, which looks as if it ended before the strings. A value length of 0xFFFFFFFD rounded up
    // to a multiple of 4 gives 0. Others miss by one: a strings size of 18 ends at 154, past a
    // total of 153. A structure size of 16 stops after the property's length word, before its name
    // offset.
    struct Case {
        const char* what;
        std::vector<uint8_t> blob;
    } cases[] = {
        {"bad magic", with(0, 0xd00dfeee)},
        {"totalsize beyond the buffer", with(test_fdt::TOTALSIZE, static_cast<uint32_t>(good.size() + 1))},
        {"the buffer shorter than totalsize", truncated},
        {"strings offset near 2^32", with(test_fdt::OFF_DT_STRINGS, 0xFFFFFFF0)},
        {"strings size near 2^32", with(test_fdt::SIZE_DT_STRINGS, 0xFFFFFFF8)},
        {"strings past totalsize", with(test_fdt::SIZE_DT_STRINGS, strings_size + 1)},
        {"structure size wrapping past the strings", with(test_fdt::SIZE_DT_STRUCT, 0xFFFFFFF0)},
        {"structure offset near 2^32", with(test_fdt::OFF_DT_STRUCT, 0xFFFFFFFC)},
        {"structure offset unaligned", with(test_fdt::OFF_DT_STRUCT, off_struct + 2)},
        {"structure size unaligned", with(test_fdt::SIZE_DT_STRUCT, 6)},
        {"structure overlapping the strings", with(test_fdt::OFF_DT_STRUCT, strings_off)},
        {"value length 2^32 - 1", with(prop_length, 0xFFFFFFFF)},
        {"value length 2^32 - 3", with(prop_length, 0xFFFFFFFD)},
        {"value longer than the block", with(prop_length, 0x1000)},
        {"name offset near 2^32", with(prop_name, 0xFFFFFFF8)},
        {"name offset at the end of the strings", with(prop_name, strings_size)},
        {"a property cut off by the block's end", with(test_fdt::SIZE_DT_STRUCT, 16)},
        {"an empty structure block", with(test_fdt::SIZE_DT_STRUCT, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(compatible_of(c.blob), "<none>");
        // A damaged blob is reported as an invalid parameter, not as "not found", so a caller can
        // tell it from a valid tree for another board.
        EXPECT_EQ(devicetree_match_by_compatible(view(c.blob), "acme,board-a"), EFI_INVALID_PARAMETER);
    }

    // Another property before "compatible" whose length runs past the block.
    auto skipped = Builder().begin_node("").prop("model", {'m', 0}).prop("compatible", BOARD_A).build();
    // "model" is the first property here, so prop_length addresses its length word. A property
    // that is merely stepped over needs the same length check as the one being returned.
    put_be32(skipped, prop_length, 0xFFFFFFFE);
    EXPECT_EQ(compatible_of(skipped), "<none>");
}

TEST(Fdt, MatchByCompatible)
{
    const std::vector<uint8_t> blob = test_fdt::board({"acme,board-a", "acme,soc"});
    // One byte less than the 40-byte header, so not all header fields can be read.
    std::vector<uint8_t> short_blob(blob.begin(), blob.begin() + 39);
    // Only the first entry of the list counts, and it must match in full: "acme,soc" is present in
    // the blob and still gives EFI_NOT_FOUND, as do a shorter and a longer text.
    struct Case {
        const char* what;
        ByteView fdt;
        const char* compatible;
        EFI_STATUS want;
    } cases[] = {
        {"the first string", view(blob), "acme,board-a", EFI_SUCCESS},
        {"a later string", view(blob), "acme,soc", EFI_NOT_FOUND},
        {"a prefix", view(blob), "acme,board", EFI_NOT_FOUND},
        {"longer", view(blob), "acme,board-ab", EFI_NOT_FOUND},
        {"empty", view(blob), "", EFI_NOT_FOUND},
        {"shorter than a header", view(short_blob), "acme,board-a", EFI_INVALID_PARAMETER},
        {"shorter than totalsize", ByteView(blob.data(), blob.size() - 4), "acme,board-a", EFI_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(devicetree_match_by_compatible(c.fdt, c.compatible), c.want);
    }

    // The same bytes one byte off a 4-byte boundary.
    std::vector<uint8_t> shifted(blob.size() + 1);
    // The vector's own memory is aligned, so starting at index 1 is certain to be off the
    // boundary. The content is valid, which leaves the address as the only cause for the refusal.
    std::copy(blob.begin(), blob.end(), shifted.begin() + 1);
    ByteView unaligned(shifted.data() + 1, blob.size());
    EXPECT_EQ(devicetree_match_by_compatible(unaligned, "acme,board-a"), EFI_INVALID_PARAMETER);
    EXPECT_EQ(devicetree_get_compatible(unaligned).data, nullptr);
}

// Random damage to a valid blob: whatever the header and tokens claim, nothing outside the
// buffer is read and an answer is always a NUL-terminated piece of the buffer.
TEST(Fdt, RandomDamageStaysInsideTheBlob)
{
    const std::vector<uint8_t> good = test_fdt::board({"acme,board-a", "acme,soc"}, "a model of some length");
    // The fixed seed gives the same sequence on each run, so the round number in a failure message
    // is enough to reach the same blob again.
    std::mt19937 rng(1114);
    // Values around zero, the header size, the sign bit and the top of the 32-bit range, where
    // sums and rounding are most likely to go wrong. Plain random words would seldom hit them.
    const uint32_t edges[] = {0, 1, 3, 4, 0x28, 0x7FFFFFFF, 0x80000000, 0xFFFFFFF0, 0xFFFFFFFC, 0xFFFFFFFF};
    for (int round = 0; round < 20000; round++) {
        std::vector<uint8_t> b = good;
        size_t size = good.size();
        // About one round in four also cuts the blob, to any length from 0 to the full size, while
        // the header keeps its old claims.
        if (rng() % 4 == 0)
            size = rng() % (good.size() + 1);
        b.resize(size);
        // Spare capacity would belong to the same allocation and could hide a read past the end
        // from the address checker, so the vector is asked to give it up.
        b.shrink_to_fit();
        int damage = 1 + rng() % 4;
        // At least four bytes are needed: below that, size / 4 is 0 and the remainder on the next
        // line would divide by zero.
        for (int d = 0; d < damage && size >= 4; d++) {
            // A multiple of four, at most size - 4, so the edge value replaces one whole header
            // field or token word and put_be32 stays in range.
            size_t at = (rng() % (size / 4)) * 4;
            if (rng() % 2)
                put_be32(b, at, edges[rng() % (sizeof edges / sizeof edges[0])]);
            else
                b[rng() % size] = static_cast<uint8_t>(rng());
        }
        SCOPED_TRACE(round);
        // An empty vector may return a null data pointer, which would make the view differ from a
        // merely short blob.
        if (b.empty())
            continue;
        ByteView v = devicetree_get_compatible(view(b));
        // No answer is a valid outcome for a damaged blob. When there is one, both its ends must
        // lie in this buffer, which also rules out a pointer to a copy, and its last byte must be
        // the NUL.
        if (v.data) {
            ASSERT_GE(v.data, b.data());
            ASSERT_LE(v.data + v.size, b.data() + b.size());
            ASSERT_EQ(v.data[v.size - 1], 0);
        }
        EFI_STATUS s = devicetree_match_by_compatible(view(b), "acme,board-a");
        // Random damage can leave the answer intact, change it or make the blob invalid, so any of
        // the three statuses will do; another one would be a new outcome that callers do not
        // expect.
        ASSERT_TRUE(s == EFI_SUCCESS || s == EFI_NOT_FOUND || s == EFI_INVALID_PARAMETER);
    }
}

}  // namespace
