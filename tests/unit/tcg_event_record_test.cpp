// The event records both stubs hand to HashLogExtendEvent, byte by byte against the
// published layout, and the sizes that no longer fit the 32-bit Size field.

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "efi/tcg_event_record.h"

namespace {

// Shifts produce the low byte first whatever the host's byte order, so expected records do not
// depend on how the code under test stores integers. A value of 30 becomes 1E 00 00 00.
std::vector<uint8_t> le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// UCS-2 with its NUL, as the UKI stub writes descriptions.
std::vector<uint8_t> ucs2z(const std::u16string& text) {
    // The appended NUL goes through the same loop and takes two bytes like any other character:
    // "1" gives 31 00 00 00, and ".ovlan" gives 7 * 2 = 14 bytes.
    std::vector<uint8_t> out;
    for (char16_t c : text + u'\0') {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

// The 18 bytes before the event data: Size (4), header size (4), header version (2), register
// index (4) and event type (4). The header size of 14 leaves out the Size field itself, while the
// size argument covers the whole record. The braces {1, 0} make two bytes, version 1 stored low
// byte first.
std::vector<uint8_t> head(uint32_t size, uint32_t register_index, uint32_t event_type) {
    return cat({le32(size), le32(14), {1, 0}, le32(register_index), le32(event_type)});
}

TEST(TcgEventRecord, EvIplAndTaggedRecords) {
    const std::string initrd = "Ovlan initrd";
    // The end pointer lies one past the terminator, so the NUL is part of the data: 12 letters + 1
    // = 13 bytes.
    const std::vector<uint8_t> initrd_z(initrd.c_str(), initrd.c_str() + initrd.size() + 1);
    struct Case {
        const char* what;
        bool tagged;
        // Untagged cases leave tag at 0, and it is not passed to their writer.
        uint32_t register_index, tag;
        std::vector<uint8_t> data;
        std::vector<uint8_t> want;
    } cases[] = {
        {"EV_IPL \"Credentials initrd\" into PCR 12: 56 bytes", false, 12, 0, ucs2z(u"Credentials initrd"),
         cat({head(56, 12, EV_IPL), ucs2z(u"Credentials initrd")})},
        {"EV_IPL into a measurement register", false, 3, 0, ucs2z(u".ovlan"),
         cat({head(18 + 14, 3, EV_IPL), ucs2z(u".ovlan")})},
        {"EV_IPL without event data", false, 11, 0, {}, head(18, 11, EV_IPL)},
        {"the UKI stub's profile 1: 30 bytes", true, 12, 0x13aed6db, ucs2z(u"1"),
         cat({head(30, 12, EV_EVENT_TAG), le32(0x13aed6db), le32(4), ucs2z(u"1")})},
        {"the kernel image's initrd into PCR 9", true, 9, 0x8F3B22EC, initrd_z,
         cat({head(26 + 13, 9, EV_EVENT_TAG), le32(0x8F3B22EC), le32(13), initrd_z})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t size = 0;
        // The size call comes first because the writers receive no buffer length; the record has
        // to be allocated from this result.
        ASSERT_TRUE(c.tagged ? tcg_tagged_event_record_size(c.data.size(), &size)
                             : tcg_event_record_size(c.data.size(), &size));
        ASSERT_EQ(size, c.want.size());
        // One spare byte holds 0xEE as a guard behind the record, and the comparison below leaves
        // it out.
        std::vector<uint8_t> record(size + 1, 0xEE);
        auto n = static_cast<uint32_t>(c.data.size());
        if (c.tagged)
            tcg_tagged_event_record_write(record.data(), c.register_index, c.tag, c.data.data(), n);
        else
            tcg_event_record_write(record.data(), c.register_index, EV_IPL, c.data.data(), n);
        EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.end() - 1), c.want);
        EXPECT_EQ(record.back(), 0xEE) << "nothing written past the record";
    }
}

// An untagged record adds 18 bytes and a tagged one 26, for the extra tag and data length.
// UINT32_MAX - 18 therefore just fits and one more is refused. SIZE_MAX covers wraparound: adding
// 18 in size_t would give 17, which looks small enough.
TEST(TcgEventRecord, SizesBeyondThe32BitFieldAreRefused) {
    struct Case {
        bool tagged;
        size_t data_size;
        bool fits;
    } cases[] = {
        {false, UINT32_MAX - 18, true}, {false, UINT32_MAX - 17, false}, {false, SIZE_MAX, false},
        {true, UINT32_MAX - 26, true},  {true, UINT32_MAX - 25, false},  {true, SIZE_MAX, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.tagged ? "tagged " : "EV_IPL ") << c.data_size);
        // The preset 7 shows that a refused call leaves the output untouched.
        uint32_t size = 7;
        EXPECT_EQ(c.tagged ? tcg_tagged_event_record_size(c.data_size, &size) : tcg_event_record_size(c.data_size, &size),
                  c.fits);
        EXPECT_EQ(size, c.fits ? UINT32_MAX : 7u);
    }
}

}  // namespace
