// The Secure Boot state from the firmware's variables, and SMBIOS records and
// their strings, well formed and not.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <bootproto/boot_params.h>
#include <efi/guids.h>
#include <efi/runtime_services.h>
#include <fake_firmware/firmware.h>
#include <fake_firmware/smbios.h>

#include "print.h"
#include "secure_boot.h"
#include "stub_state.h"

namespace {

constexpr UINT32 NV = EFI_VARIABLE_NON_VOLATILE;
constexpr UINT32 BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

class SecureBootState : public StubFirmwareTest {};

TEST_F(SecureBootState, FromTheVariables)
{
    struct Var {
        uint8_t value;
        UINT32 attributes = BS_RT;
    };
    struct Case {
        const char* name;
        std::optional<Var> secure_boot, setup_mode, moksb;
        uint8_t want;
    } cases[] = {
        {"SecureBoot 1, SetupMode 0", Var{1}, Var{0}, {}, SECURE_BOOT_MODE_ENABLED},
        {"SecureBoot 1, SetupMode 1", Var{1}, Var{1}, {}, SECURE_BOOT_MODE_DISABLED},
        {"SecureBoot 0", Var{0}, Var{0}, {}, SECURE_BOOT_MODE_DISABLED},
        {"SecureBoot 1, no SetupMode", Var{1}, {}, {}, SECURE_BOOT_MODE_ENABLED},
        {"no SecureBoot", {}, Var{0}, {}, SECURE_BOOT_MODE_DISABLED},
        {"shim's volatile switch off", Var{1}, Var{0}, Var{1}, SECURE_BOOT_MODE_DISABLED},
        {"shim's switch non-volatile", Var{1}, Var{0}, Var{1, NV | BS_RT}, SECURE_BOOT_MODE_ENABLED},
        {"shim's switch 0", Var{1}, Var{0}, Var{0}, SECURE_BOOT_MODE_ENABLED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        auto set = [&](const char16_t* name, const EFI_GUID& vendor, const std::optional<Var>& v) {
            if (v)
                fw().variables().set(name, vendor, v->attributes, {v->value});
        };
        set(u"SecureBoot", EFI_GLOBAL_VARIABLE, c.secure_boot);
        set(u"SetupMode", EFI_GLOBAL_VARIABLE, c.setup_mode);
        set(u"MokSBStateRT", SHIM_LOCK_GUID, c.moksb);
        EXPECT_EQ(secure_boot_state_get(), c.want);
        // The information message is debug-level output: hidden at the default level.
        EXPECT_EQ(fw().con_out().text(), "");
        if (c.want == SECURE_BOOT_MODE_ENABLED) {
            stub_log_level_set(10);
            EXPECT_EQ(secure_boot_state_get(), c.want);
            EXPECT_EQ(fw().con_out().text(), "EFI stub: UEFI Secure Boot is enabled.\r\n");
        }
    }
}

TEST_F(SecureBootState, UnreadableIsUnknown)
{
    fw().variables().set(u"SecureBoot", EFI_GLOBAL_VARIABLE, BS_RT, {1});
    fw().calls().fail("GetVariable", 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(secure_boot_state_get(), SECURE_BOOT_MODE_UNKNOWN);
    EXPECT_EQ(fw().con_out().text(), "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n");
    // A value larger than one byte is no Secure Boot state either.
    fw().con_out().clear_capture();
    fw().variables().set(u"SecureBoot", EFI_GLOBAL_VARIABLE, BS_RT, {1, 0});
    EXPECT_EQ(secure_boot_state_get(), SECURE_BOOT_MODE_UNKNOWN);
}

// A record: type, formatted length, handle, the formatted bytes behind the
// header, then the string set as raw bytes.
std::vector<uint8_t> record(uint8_t length, std::vector<uint8_t> formatted, const std::string& strings)
{
    std::vector<uint8_t> r = {1, length, 0, 0};
    r.insert(r.end(), formatted.begin(), formatted.end());
    r.insert(r.end(), strings.begin(), strings.end());
    return r;
}

// Strings are looked for at most this far behind the formatted part.
constexpr size_t STRING_SET_MAX = 0xFFFF;

// A record followed by non-NUL bytes up to exactly the end of the string-set
// window, then an unreadable page: a walk that went on past the window would
// fault, one that stays inside finds no terminator there.
class GuardedRecord {
public:
    explicit GuardedRecord(const std::vector<uint8_t>& bytes)
    {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size_t window = bytes[1] + STRING_SET_MAX;
        size_t readable = (window + page - 1) / page * page;
        size_ = readable + page;
        base_ = static_cast<uint8_t*>(mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base_ == MAP_FAILED)
            throw std::bad_alloc();
        mprotect(base_ + readable, page, PROT_NONE);
        record_ = base_ + readable - window;
        memset(base_, 'A', readable);
        memcpy(record_, bytes.data(), bytes.size() < window ? bytes.size() : window);
    }
    ~GuardedRecord() { munmap(base_, size_); }
    const uint8_t* record() const { return record_; }

private:
    uint8_t* base_;
    uint8_t* record_;
    size_t size_;
};

TEST(SmbiosRecordString, WellFormedAndMalformedSets)
{
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t number_at;
        const char* want;  // null: no string
    } cases[] = {
        {"the second string", record(6, {0, 2}, "Maker\0Model\0\0"s), 5, "Model"},
        {"beyond the last string", record(6, {0, 3}, "Maker\0Model\0\0"s), 5, nullptr},
        {"number 0 is the first", record(6, {0, 0}, "Maker\0Model\0\0"s), 5, "Maker"},
        {"number 1 is the first", record(6, {0, 1}, "Maker\0Model\0\0"s), 5, "Maker"},
        {"an empty set", record(6, {0, 1}, "\0\0"s), 5, nullptr},
        {"the number byte past the formatted part", record(5, {1}, "Maker\0\0"s), 5, nullptr},
        {"the number byte in the header", record(6, {0, 1}, "Maker\0\0"s), 1, nullptr},
        {"a length shorter than the header", record(2, {1, 1}, "Maker\0\0"s), 5, nullptr},
        {"an unterminated last string", record(6, {0, 1}, "Maker"s), 5, nullptr},
        {"an unterminated set", record(6, {0, 3}, "Maker\0Model"s), 5, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GuardedRecord guarded(c.bytes);
        const uint8_t* r = guarded.record();
        const char* got = smbios_record_string(r, r + c.number_at);
        if (c.want)
            EXPECT_STREQ(got, c.want);
        else
            EXPECT_EQ(got, nullptr);
    }
    EXPECT_EQ(smbios_record_string(nullptr, nullptr), nullptr);
}

class SmbiosRecords : public StubFirmwareTest {};

TEST_F(SmbiosRecords, FirstRecordOfTheTypeThroughTheProtocol)
{
    EXPECT_EQ(smbios_record_find(1), nullptr) << "no SMBIOS protocol";
    fw().module<fake_firmware::Smbios>().publish(fake_firmware::SmbiosBuilder()
                                                     .oem_strings({"a=b"})
                                                     .system_information("Apple Inc.", "MacBookPro15,1")
                                                     .system_information("Other", "Second")
                                                     .build());
    const uint8_t* r = smbios_record_find(1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r[0], 1);
    EXPECT_STREQ(smbios_record_string(r, r + 5), "MacBookPro15,1");
    EXPECT_STREQ(smbios_record_string(r, r + 4), "Apple Inc.");
    EXPECT_EQ(smbios_record_find(2), nullptr) << "no record of the type";
    fw().calls().fail("Smbios.GetNext", fw().calls().count("Smbios.GetNext") + 1, EFI_NOT_FOUND);
    EXPECT_EQ(smbios_record_find(1), nullptr);
}

}  // namespace
