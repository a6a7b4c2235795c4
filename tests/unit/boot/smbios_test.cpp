// SMBIOS: which entry point is used, the structure walk, string lookup and the OEM-string
// search, over well-formed and malformed tables. Each table ends right before a page
// that cannot be read, so a walk that steps outside the table crashes the test.

#include <gtest/gtest.h>

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "boot/smbios.h"
#include "efi/guids.h"
#include "fake_firmware/firmware.h"
#include "fake_firmware/smbios.h"
#include "stub_fixture.h"

namespace {

using fake_firmware::SmbiosBuilder;

// Bytes placed below 4 GiB (for the 32-bit entry point's address) so that they end
// exactly where an inaccessible page starts.
class Guarded {
public:
    explicit Guarded(const std::vector<uint8_t>& bytes)
    {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // The bytes rounded up to whole pages, plus one page for the guard. With 4096-byte pages,
        // 24 bytes give 8192; an empty vector gives 4096, the guard page alone.
        size_ = (bytes.size() + page - 1) / page * page + page;
        // Below the fake's RAM at 1 GiB and up (which MAP_32BIT would compete for).
        base_ = static_cast<uint8_t*>(MAP_FAILED);
        // MAP_FIXED_NOREPLACE makes mmap fail on a range already in use instead of replacing what
        // is mapped there, so each failure moves on by 1 MiB until a free place is found. Several
        // of these objects are alive at once.
        for (uintptr_t at = 0x10000000; at < 0x40000000 && base_ == MAP_FAILED; at += 0x100000)
            base_ = static_cast<uint8_t*>(mmap(reinterpret_cast<void*>(at), size_, PROT_READ | PROT_WRITE,
                                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0));
        EXPECT_NE(base_, MAP_FAILED);
        mprotect(base_ + size_ - page, page, PROT_NONE);
        // The last byte lies right before the guard page: 24 bytes start at offset 4072 of a
        // 4096-byte page. An empty vector points at the guard page itself, where any read faults.
        data_ = base_ + size_ - page - bytes.size();
        memcpy(data_, bytes.data(), bytes.size());
    }
    ~Guarded() { munmap(base_, size_); }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    uint8_t* data() const { return data_; }

private:
    uint8_t* base_;
    uint8_t* data_;
    size_t size_;
};

// An entry point as raw bytes, so that a test can damage it before it is placed. Fields not set
// here, the checksum among them, stay zero, and the tests expect such an entry point to be
// accepted. The default length 0x18 is 24, the structure's own size.
std::vector<uint8_t> entry64(const void* table, uint32_t size, uint8_t length = 0x18)
{
    SMBIOS_TABLE_3_0_ENTRY_POINT e{};
    memcpy(e.AnchorString, "_SM3_", 5);
    e.EntryPointLength = length;
    e.MajorVersion = 3;
    e.TableMaximumSize = size;
    e.TableAddress = reinterpret_cast<uintptr_t>(table);
    auto* p = reinterpret_cast<const uint8_t*>(&e);
    return std::vector<uint8_t>(p, p + sizeof e);
}

std::vector<uint8_t> entry32(const void* table, uint16_t size, uint8_t length = 0x1F)
{
    SMBIOS_TABLE_ENTRY_POINT e{};
    memcpy(e.AnchorString, "_SM_", 4);
    e.EntryPointLength = length;
    e.MajorVersion = 2;
    memcpy(e.IntermediateAnchorString, "_DMI_", 5);
    e.TableLength = size;
    // Holds the whole address because Guarded maps below 1 GiB; a heap address could lose its
    // upper half here.
    e.TableAddress = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(table));
    auto* p = reinterpret_cast<const uint8_t*>(&e);
    return std::vector<uint8_t>(p, p + sizeof e);
}

class Smbios : public StubTest {
protected:
    // Publishes `table` through the chosen entry points, each guarded like the table.
    void publish(const std::vector<uint8_t>& table, bool with64 = true, bool with32 = false, uint8_t length64 = 0x18)
    {
        // Replacing the optional unmaps the table of an earlier call, so structure pointers found
        // in that one must not be used afterwards. The table comes first because both entry points
        // store its address.
        table_.emplace(table);
        if (with64) {
            e64_.emplace(entry64(table_->data(), static_cast<uint32_t>(table.size()), length64));
            fw().install_configuration_table(SMBIOS3_TABLE_GUID, e64_->data());
        }
        if (with32) {
            e32_.emplace(entry32(table_->data(), static_cast<uint16_t>(table.size())));
            fw().install_configuration_table(SMBIOS_TABLE_GUID, e32_->data());
        }
    }
    // The null result becomes a text of its own, which keeps "not found" apart from a value that
    // is present but empty.
    std::string oem(const char* key = "io.korvane.stub.kernel-cmdline-extra")
    {
        const char* v = smbios_find_oem_string(key);
        return v ? std::string(v) : "<none>";
    }

    std::optional<Guarded> table_, e64_, e32_;
};

constexpr char KEY[] = "io.korvane.stub.kernel-cmdline-extra";

TEST_F(Smbios, EntryPointChoice)
{
    // The two tables differ in the value alone, so the result tells which entry point was
    // followed.
    std::vector<uint8_t> t64 = SmbiosBuilder().oem_strings({std::string(KEY) + "=from-64"}).build();
    std::vector<uint8_t> t32 = SmbiosBuilder().oem_strings({std::string(KEY) + "=from-32"}).build();
    struct Case {
        const char* what;
        bool with64, with32;
        uint8_t length64;
        const char* anchor64;
        std::string want;
    } cases[] = {
        {"both: the 64-bit one", true, true, 0x18, "_SM3_", "from-64"},
        {"64-bit entry point length 0x1F: the 32-bit one", true, true, 0x1F, "_SM3_", "from-32"},
        {"64-bit anchor wrong: the 32-bit one", true, true, 0x18, "_SM4_", "from-32"},
        {"only the 32-bit one", false, true, 0x18, "_SM3_", "from-32"},
        {"only the 64-bit one", true, false, 0x18, "_SM3_", "from-64"},
        {"64-bit unusable, no 32-bit one", true, false, 0x19, "_SM3_", "<none>"},
        {"neither", false, false, 0x18, "_SM3_", "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh fake for each case: entry points installed by the one before could otherwise
        // still be found, and "neither" would test nothing. The framework's own SetUp and TearDown
        // bracket the loop, so the calls stay paired.
        TearDown();
        SetUp();
        Guarded tables64(t64), tables32(t32);
        std::optional<Guarded> e64, e32;
        if (c.with64) {
            auto e = entry64(tables64.data(), static_cast<uint32_t>(t64.size()), c.length64);
            memcpy(e.data(), c.anchor64, 5);
            e64.emplace(e);
            fw().install_configuration_table(SMBIOS3_TABLE_GUID, e64->data());
        }
        if (c.with32) {
            e32.emplace(entry32(tables32.data(), static_cast<uint16_t>(t32.size())));
            fw().install_configuration_table(SMBIOS_TABLE_GUID, e32->data());
        }
        EXPECT_EQ(oem(), c.want);
    }
}

TEST_F(Smbios, TheFirmwaresOwnTablesThroughTheFake)
{
    fw().module<fake_firmware::Smbios>().publish(
        SmbiosBuilder().system_information("ACME", "Box").oem_strings({"a=1", std::string(KEY) + "=quiet"}).build());
    EXPECT_EQ(oem(), "quiet");
    size_t left;
    // 27 is the least length accepted, and `left` receives the bytes from the structure to the
    // table's end, which the string lookup below needs as its bound.
    const EFI_SMBIOS_TABLE_HEADER* s = smbios_table_find(SMBIOS_TYPE_SYSTEM_INFORMATION, 27, &left);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(smbios_get_string(s, 2, left)), "Box");
}

TEST_F(Smbios, StructureWalk)
{
    // Each structure takes a 4-byte header, its formatted bytes, and 4 more for "s1", its NUL and
    // the NUL that ends the set. So {2, 4} fills 12 bytes and the next one starts at 12; {1, 23}
    // has a length of 27, {1, 21} one of 25.
    auto table_with = [](std::initializer_list<std::pair<uint8_t, size_t>> structures) {
        SmbiosBuilder b;
        for (auto [type, formatted] : structures)
            b.add(type, std::vector<uint8_t>(formatted, 0), {"s1"});
        return b.build();
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> table;
        uint8_t type;
        size_t min_length;
        std::optional<size_t> found_at;  // offset of the structure found
    } cases[] = {
        {"the first of two", table_with({{2, 4}, {1, 23}, {1, 23}}), 1, 27, 4 + 4 + 4},
        // The first one decides: a later, longer one is not looked for.
        {"too short for its type", table_with({{1, 21}, {1, 23}}), 1, 27, std::nullopt},
        {"end of table before it", table_with({{2, 4}}), 1, 27, std::nullopt},
        {"no end structure: the table's end", SmbiosBuilder().add(2, {}, {"x"}).build(false), 1, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        publish(c.table);
        // A value the search would not produce here: the check for 0 below shows that a failed
        // search writes `left` too.
        size_t left = 99;
        const EFI_SMBIOS_TABLE_HEADER* s = smbios_table_find(c.type, c.min_length, &left);
        if (!c.found_at) {
            EXPECT_EQ(s, nullptr);
            EXPECT_EQ(left, 0u);
            continue;
        }
        ASSERT_NE(s, nullptr);
        // The offset tells equal structures apart: the first {1, 23} is at 12, the second at 12 +
        // 4 + 23 + 4 = 43.
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(s) - table_->data(), static_cast<ptrdiff_t>(*c.found_at));
        EXPECT_EQ(left, c.table.size() - *c.found_at);
    }
}

// Tables that break the format in one place each: the walk ends with none and never
// reads past the table (the guard page).
TEST_F(Smbios, MalformedTables)
{
    std::string k = KEY;
    auto raw = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    auto text = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    struct Case {
        const char* what;
        std::vector<uint8_t> table;
    } cases[] = {
        {"empty table", {}},
        {"three bytes", {2, 4, 0}},
        {"a length past the end", {2, 0x40, 0, 0, 0, 0}},
        {"the OEM structure's length past the end", {11, 0x40, 0, 0, 1, 0, 0}},
        // The structure looked for: its formatted area would be read past the table.
        {"the system structure's length past the end", raw({{1, 0x40, 0, 0}, std::vector<uint8_t>(28, 0), {0, 0}})},
        {"a string without its NUL at the end", raw({{2, 4, 0, 0}, text("no terminator")})},
        {"a string set ending at the table's end", raw({{2, 4, 0, 0}, text("abc"), {0, 0}})},
        {"the formatted area ends the table", {2, 4, 0, 0}},
        {"an OEM string without its NUL", raw({{11, 5, 0, 0, 1}, text(k + "=quiet")})},
        {"an OEM string set that runs out", raw({{11, 5, 0, 0, 2}, text("a=1"), {0}, text(k)})},
        // A length of 0 makes the header its own string set: the walk still moves on.
        {"structures of length 0", raw({{2, 0, 'a', 0}, {2, 0, 'b', 0}, {2, 0}})},
        {"end structure first", raw({{127, 4, 0, 0, 0, 0}, {11, 5, 0, 0, 1}, text(k + "=x"), {0, 0}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        // The entry point gives the exact size of the bytes. For the empty table the address is
        // the guard page, so reading even one header byte would crash.
        publish(c.table, true, false);
        EXPECT_EQ(oem(), "<none>");
        size_t left;
        // Both searches must fail on each table. The row with a system structure declares 0x40 =
        // 64 bytes in a table of 34: that passes the minimum of 27, so the table's end has to be
        // checked as well.
        EXPECT_EQ(smbios_table_find(SMBIOS_TYPE_SYSTEM_INFORMATION, 27, &left), nullptr);
    }
}

TEST_F(Smbios, OemStrings)
{
    std::string k = KEY;
    struct Case {
        const char* what;
        std::vector<std::string> strings;
        std::string want;
    } cases[] = {
        {"the value after the key and '='", {"a=b", k + "=console=ttyS0 quiet"}, "console=ttyS0 quiet"},
        {"nothing after '='", {k + "="}, ""},
        {"another character after the key", {k + "x=1", k + "-2", k + "=found"}, "found"},
        {"the key itself alone", {k}, "<none>"},
        {"the first of two", {k + "=first", k + "=second"}, "first"},
        {"a prefix of the key", {"io.korvane.stub=1"}, "<none>"},
        {"no OEM strings", {}, "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        SmbiosBuilder b;
        b.system_information("ACME", "Box");
        if (!c.strings.empty())
            b.oem_strings(c.strings);
        // Published through the 32-bit entry point alone, so the search also runs with the size
        // taken from its 16-bit field.
        publish(b.build(), false, true);
        EXPECT_EQ(oem(), c.want);
    }

    // The walk over the OEM strings reaches the end of the table, so the last string set
    // may not run out either.
    publish(SmbiosBuilder().oem_strings({"a=1"}).build(false), true, false);
    EXPECT_EQ(oem(), "<none>");
}

TEST_F(Smbios, StringNumbers)
{
    // The first structure is 4 + 2 = 6 bytes long, followed by "one", "two" and the closing NUL, 9
    // bytes; the second starts at 15 and is a bare header with an empty string set.
    publish(SmbiosBuilder().add(2, {1, 2}, {"one", "two"}).add(3, {}, {}).build());
    size_t left;
    const EFI_SMBIOS_TABLE_HEADER* s = smbios_table_find(2, 6, &left);
    ASSERT_NE(s, nullptr);
    // `s` and `left` are captured by reference, so after the table is replaced below, the same
    // lambda reads the new structure. The lookup of the empty structure changes `left`, hence no
    // call of the lambda until both are set again.
    auto str = [&](size_t n) {
        const char* v = smbios_get_string(s, n, left);
        return v ? std::string(v) : "<none>";
    };
    EXPECT_EQ(str(0), "<none>");
    EXPECT_EQ(str(1), "one");
    EXPECT_EQ(str(2), "two");
    EXPECT_EQ(str(3), "<none>");  // the empty string ends the set

    // A structure without strings: two NULs.
    const EFI_SMBIOS_TABLE_HEADER* empty = smbios_table_find(3, 4, &left);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(smbios_get_string(empty, 1, left), nullptr);

    // A last string that runs to the table's end.
    TearDown();
    SetUp();
    // 13 bytes: header, two formatted bytes, "one" with its NUL, and "two" up to the last byte.
    // The structure itself is still found; string 2 begins at 10 and has no NUL within the three
    // bytes left, so it counts as missing.
    publish({2, 6, 0, 0, 1, 2, 'o', 'n', 'e', 0, 't', 'w', 'o'});
    s = smbios_table_find(2, 6, &left);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(str(1), "one");
    EXPECT_EQ(str(2), "<none>");
}

}  // namespace
