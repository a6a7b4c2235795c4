/*
 * Collects devicetree tokens and property names in two growing buffers and joins them into one
 * blob when build() is called. Each token call appends to the structure in the order written and
 * returns the builder, so a chain of calls reads like the tree. Property names go to the strings
 * buffer, and the structure refers to them by offset. Nesting and token order are not checked,
 * which lets tests describe trees that break the format.
 */
#pragma once
// Flattened devicetree blobs for tests: a header, an empty reservation map, the structure
// block and the strings block, in that order, as devicetree compilers lay them out.

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace test_fdt {

// Devicetree fields are big-endian: 0x28 is stored as 00 00 00 28. Indexing with at() makes an
// offset past the end throw instead of writing outside the vector.
inline void put_be32(std::vector<uint8_t>& b, size_t off, uint32_t v)
{
    b.at(off) = static_cast<uint8_t>(v >> 24);
    b.at(off + 1) = static_cast<uint8_t>(v >> 16);
    b.at(off + 2) = static_cast<uint8_t>(v >> 8);
    b.at(off + 3) = static_cast<uint8_t>(v);
}

// Header field offsets.
constexpr size_t TOTALSIZE = 4, OFF_DT_STRUCT = 8, OFF_DT_STRINGS = 12, BOOT_CPUID = 0x1C, SIZE_DT_STRINGS = 32,
                 SIZE_DT_STRUCT = 36;
constexpr uint32_t BEGIN_NODE = 1, END_NODE = 2, PROP = 3, NOP = 4, END = 9;

class Builder {
public:
    // The name is stored with its NUL and padded to four bytes: "" takes 4 bytes, "cpus" takes 8.
    Builder& begin_node(const std::string& name)
    {
        word(BEGIN_NODE);
        bytes(std::vector<uint8_t>(name.begin(), name.end()), true);
        return *this;
    }
    Builder& end_node() { return word(END_NODE); }
    Builder& nop() { return word(NOP); }
    Builder& prop(const std::string& name, const std::vector<uint8_t>& value)
    {
        word(PROP);
        // The length is that of the bare value; the padding that follows is not counted. A 13-byte
        // value records 13 and takes up 16.
        word(static_cast<uint32_t>(value.size()));
        word(string_offset(name));
        bytes(value, false);
        return *this;
    }
    // Strings each with its NUL, as a "compatible" list holds them.
    Builder& prop_strings(const std::string& name, const std::vector<std::string>& values)
    {
        std::vector<uint8_t> v;
        for (const auto& s : values) {
            v.insert(v.end(), s.begin(), s.end());
            v.push_back(0);
        }
        return prop(name, v);
    }
    // Public so that a test can place a token where it does not belong, such as END ahead of the
    // root node.
    Builder& word(uint32_t w)
    {
        structure_.resize(structure_.size() + 4);
        put_be32(structure_, structure_.size() - 4, w);
        return *this;
    }

    // Works on a copy and adds the END token itself, so a builder can be built more than once and
    // callers do not append END.
    std::vector<uint8_t> build() const
    {
        // The reservation map is 16 zero bytes, its terminating entry alone. The structure thus
        // starts at 40 + 16 = 56, a number that tests patching a blob rely on.
        constexpr size_t header = 40, reservations = 16;
        std::vector<uint8_t> b(header + reservations);
        size_t off_struct = b.size();
        b.insert(b.end(), structure_.begin(), structure_.end());
        std::vector<uint8_t> end_word(4);
        put_be32(end_word, 0, END);
        b.insert(b.end(), end_word.begin(), end_word.end());
        size_t size_struct = b.size() - off_struct;
        size_t off_strings = b.size();
        b.insert(b.end(), strings_.begin(), strings_.end());
        put_be32(b, 0, 0xd00dfeed);
        put_be32(b, TOTALSIZE, static_cast<uint32_t>(b.size()));
        put_be32(b, OFF_DT_STRUCT, static_cast<uint32_t>(off_struct));
        put_be32(b, OFF_DT_STRINGS, static_cast<uint32_t>(off_strings));
        put_be32(b, 16, static_cast<uint32_t>(header));  // off_mem_rsvmap
        put_be32(b, 20, 17);                              // version
        put_be32(b, 24, 16);                              // last compatible version
        put_be32(b, SIZE_DT_STRINGS, static_cast<uint32_t>(strings_.size()));
        put_be32(b, SIZE_DT_STRUCT, static_cast<uint32_t>(size_struct));
        return b;
    }

private:
    void bytes(const std::vector<uint8_t>& v, bool nul)
    {
        structure_.insert(structure_.end(), v.begin(), v.end());
        if (nul)
            structure_.push_back(0);
        // Padding is counted from the start of the structure buffer; since 56 is a multiple of 4,
        // the tokens are aligned in the finished blob too.
        while (structure_.size() % 4)
            structure_.push_back(0);
    }
    uint32_t string_offset(const std::string& name)
    {
        std::string all(strings_.begin(), strings_.end());
        // Steps from one NUL-terminated name to the next and reuses a full match. With
        // "compatible" at 0, "model" lands at 11, and a second "compatible" gets 0 again.
        for (size_t at = 0; at < all.size(); at += strlen(all.c_str() + at) + 1)
            if (name == all.c_str() + at)
                return static_cast<uint32_t>(at);
        uint32_t at = static_cast<uint32_t>(strings_.size());
        strings_.insert(strings_.end(), name.begin(), name.end());
        strings_.push_back(0);
        return at;
    }

    std::vector<uint8_t> structure_;
    std::vector<uint8_t> strings_;
};

// A board's devicetree: a root node with its "compatible" list first, then a child.
inline std::vector<uint8_t> board(const std::vector<std::string>& compatible, const std::string& model = "board")
{
    return Builder()
        .begin_node("")
        .prop_strings("compatible", compatible)
        .prop_strings("model", {model})
        .begin_node("cpus")
        .end_node()
        .end_node()
        .build();
}

}  // namespace test_fdt
