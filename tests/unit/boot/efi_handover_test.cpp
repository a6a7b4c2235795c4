// The legacy x86 EFI handover: the header checks and their refusals, the boot-parameter
// block byte for byte, where the kernel copy, the initrd, the command line and the block
// are placed, and the entry the kernel is called at. The "kernel" is a setup header with
// a few bytes of code at its handover entry that jump into the test, which records what
// the kernel would have received and returns.

#include <gtest/gtest.h>

#include <string.h>
#include <sys/mman.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "boot/efi-handover.h"
#include "boot/kernel-handover.h"
#include "bootproto/boot_params.h"
#include "fake_firmware/images.h"
#include "pe_builder.h"
#include "stub_fixture.h"

namespace {

using fake_firmware::Allocation;
using test_pe::put;

constexpr uint64_t LOW_BANK = 0x10000, LOW_BANK_SIZE = 0x90000;        // up to 0xA0000
constexpr uint64_t HIGH_BANK = 0x140000000, HIGH_BANK_SIZE = 64ull << 20;  // above 4 GiB
constexpr uint64_t FOUR_GIB = 1ull << 32;

struct Entered {
    EFI_HANDLE image;
    EFI_SYSTEM_TABLE* system_table;
    uint64_t bp_address;
    std::vector<uint8_t> bp;                 // the 4096 bytes
    std::optional<std::string> cmdline;      // through cmd_line_ptr | ext_cmd_line_ptr << 32
    std::vector<uint8_t> initrd;             // through the ramdisk fields
    std::vector<Allocation> live;            // what was allocated at the call
};
std::optional<Entered> entered;

uint64_t join(uint32_t lo, uint32_t hi)
{
    return uint64_t{hi} << 32 | lo;
}

// What the handover entry runs: the kernel's view of the call.
void record_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table, boot_params* bp)
{
    Entered e{image, system_table, reinterpret_cast<uintptr_t>(bp)};
    const auto* raw = reinterpret_cast<const uint8_t*>(bp);
    e.bp.assign(raw, raw + sizeof(*bp));
    if (uint64_t line = join(bp->hdr.cmd_line_ptr, bp->ext_cmd_line_ptr))
        e.cmdline = std::string(reinterpret_cast<const char*>(line));
    uint64_t initrd = join(bp->hdr.ramdisk_image, bp->ext_ramdisk_image);
    uint64_t size = join(bp->hdr.ramdisk_size, bp->ext_ramdisk_size);
    if (initrd && size)
        e.initrd.assign(reinterpret_cast<const uint8_t*>(initrd), reinterpret_cast<const uint8_t*>(initrd) + size);
    e.live = fake_firmware::active().memory().live();
    entered = e;
}

struct KernelOptions {
    size_t size = 0x4000;
    uint8_t setup_sects = 3;
    uint16_t version = 0x020F;
    uint16_t xloadflags = XLF_KERNEL_64 | XLF_EFI_HANDOVER_64 | XLF_CAN_BE_LOADED_ABOVE_4G;
    uint8_t relocatable = 1;
    uint32_t handover_offset = 0x1000;
    uint8_t header_length = 0x6A;  // the jump's distance: the header ends at 0x26C
    uint32_t cmdline_size = 0x7FF;
};

// A kernel image with a setup header and, at its 64-bit handover entry, code that jumps
// to record_entry: movabs rax, record_entry; jmp rax.
std::vector<uint8_t> handover_kernel(const KernelOptions& o = {})
{
    std::vector<uint8_t> k(o.size);
    for (size_t i = 0; i < k.size(); i++)
        k[i] = static_cast<uint8_t>(i * 7 + 1);
    // Header fields the block must carry as they are.
    for (size_t i = 0x1F1; i < 0x26C; i++)
        k[i] = static_cast<uint8_t>(0x40 + i);
    k[0x1F1] = o.setup_sects;
    put<uint16_t>(k, 0x1FE, BOOT_FLAG_SIGNATURE);
    k[0x200] = 0xEB;
    k[0x201] = o.header_length;
    put<uint32_t>(k, 0x202, SETUP_HEADER_MAGIC);
    put<uint16_t>(k, 0x206, o.version);
    k[0x210] = 0;  // type_of_loader
    put<uint32_t>(k, 0x214, 0x100000);
    put<uint32_t>(k, 0x218, 0);
    put<uint32_t>(k, 0x21C, 0);
    put<uint32_t>(k, 0x228, 0);
    k[0x234] = o.relocatable;
    put<uint16_t>(k, 0x236, o.xloadflags);
    put<uint32_t>(k, 0x238, o.cmdline_size);
    put<uint32_t>(k, 0x264, o.handover_offset);

    uint64_t entry = handover_entry_offset(o.setup_sects, o.handover_offset);
    if (entry + 12 <= k.size()) {
        k[entry] = 0x48;
        k[entry + 1] = 0xB8;
        put<uint64_t>(k, entry + 2, reinterpret_cast<uintptr_t>(&record_entry));
        k[entry + 10] = 0xFF;
        k[entry + 11] = 0xE0;
    }
    return k;
}

const Allocation* holding(const std::vector<Allocation>& live, uint64_t address)
{
    for (const auto& a : live)
        if (a.address <= address && address < a.address + a.size)
            return &a;
    return nullptr;
}

class EfiHandover : public StubTest {
protected:
    fake_firmware::FirmwareOptions firmware_options() const override
    {
        fake_firmware::FirmwareOptions o;
        o.memory.extra_banks = {{LOW_BANK, LOW_BANK_SIZE}, {HIGH_BANK, HIGH_BANK_SIZE}};
        return o;
    }

    void SetUp() override
    {
        StubTest::SetUp();
        entered.reset();
        // The kernel copy lies in the fake's RAM below 4 GiB and must run from there.
        ASSERT_EQ(mprotect(reinterpret_cast<void*>(fw().memory().base()), size_t{1} << 30,
                           PROT_READ | PROT_WRITE | PROT_EXEC),
                  0);
    }

    // The bytes placed in firmware pages, above 4 GiB when high, freed at the end.
    iovec place(const std::vector<uint8_t>& bytes, bool high)
    {
        // The fake allocates from the top: AllocateAnyPages gives the bank above 4 GiB.
        EFI_PHYSICAL_ADDRESS addr = 0xFFFFFFFF;
        size_t pages = (bytes.size() + 4095) / 4096;
        EXPECT_EQ(BS->AllocatePages(high ? AllocateAnyPages : AllocateMaxAddress, EfiLoaderData, pages, &addr),
                  EFI_SUCCESS);
        EXPECT_EQ(addr >= FOUR_GIB, high);
        memcpy(reinterpret_cast<void*>(addr), bytes.data(), bytes.size());
        placed_.push_back({addr, pages});
        return iovec{reinterpret_cast<void*>(addr), bytes.size()};
    }

    void TearDown() override
    {
        for (auto [addr, pages] : placed_)
            BS->FreePages(addr, pages);
        placed_.clear();
        StubTest::TearDown();
    }

    EFI_STATUS handover(const std::vector<uint8_t>& kernel, const char16_t* cmdline, const iovec& initrd,
                        size_t size_of_image = 0)
    {
        kernel_ = kernel;
        return ovlan_exec_efi_handover(image_handle(), cmdline, iovec{kernel_.data(), kernel_.size()}, initrd,
                                       size_of_image);
    }

    std::vector<uint8_t> kernel_;
    std::vector<std::pair<EFI_PHYSICAL_ADDRESS, size_t>> placed_;
};

TEST(HandoverEntry, Arithmetic)
{
    struct Case {
        uint8_t setup_sects;
        uint32_t handover_offset;
        uint64_t want;
    } cases[] = {
        {39, 0x10F9310, 0x10FE510},               // the system's own kernel image
        {0, 0x100, 5 * 512 + 0x100 + 0x200},      // 0 setup sectors mean 4
        {4, 0x100, 5 * 512 + 0x100 + 0x200},
        {255, 0xFFFFFFFF, 256 * 512 + 0xFFFFFFFFull + 0x200},  // no 32-bit wrap
    };
    for (const auto& c : cases)
        EXPECT_EQ(handover_entry_offset(c.setup_sects, c.handover_offset), c.want)
            << int(c.setup_sects) << ", " << c.handover_offset;
}

TEST_F(EfiHandover, BootParamsBytes)
{
    auto kernel = handover_kernel();
    std::vector<uint8_t> initrd_bytes = {'I', 'N', 'I', 'T', 'R', 'D'};
    iovec initrd = place(initrd_bytes, false);
    EXPECT_EQ(handover(kernel, u"console=ttyS0 quiet", initrd), EFI_LOAD_ERROR);
    ASSERT_TRUE(entered);
    EXPECT_EQ(entered->image, image_handle());
    EXPECT_EQ(entered->system_table, ST);
    EXPECT_EQ(console(), "");  // neither the start nor the return logs anything

    const auto& bp = *reinterpret_cast<const boot_params*>(entered->bp.data());
    uint64_t copy = bp.hdr.code32_start - 4 * 512;
    uint64_t cmdline = join(bp.hdr.cmd_line_ptr, bp.ext_cmd_line_ptr);

    // Zero but for the header, copied as long as it says it is, and the loader's fields.
    std::vector<uint8_t> want(4096, 0);
    memcpy(want.data() + 0x1F1, kernel.data() + 0x1F1, 0x26C - 0x1F1);
    want[0x210] = 0xFF;
    put<uint32_t>(want, 0x214, static_cast<uint32_t>(copy + 4 * 512));
    put<uint32_t>(want, 0x218, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(initrd.iov_base)));
    put<uint32_t>(want, 0x21C, 6);
    put<uint32_t>(want, 0x228, static_cast<uint32_t>(cmdline));
    put<uint32_t>(want, 0x0C8, static_cast<uint32_t>(cmdline >> 32));
    EXPECT_EQ(entered->bp, want);
    EXPECT_EQ(entered->cmdline, "console=ttyS0 quiet");
    EXPECT_EQ(entered->initrd, initrd_bytes);

    // The kernel ran from a copy: code pages below 4 GiB holding the image's bytes.
    const Allocation* code = holding(entered->live, copy);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->address, copy);
    EXPECT_EQ(code->type, static_cast<UINT32>(EfiLoaderCode));
    EXPECT_LT(copy + code->size, FOUR_GIB + 1);
    EXPECT_EQ(memcmp(reinterpret_cast<const void*>(copy), kernel.data(), kernel.size()), 0);
    // The block and the command line are loader data.
    EXPECT_EQ(holding(entered->live, entered->bp_address)->type, static_cast<UINT32>(EfiLoaderData));
    EXPECT_EQ(holding(entered->live, cmdline)->type, static_cast<UINT32>(EfiLoaderData));
}

TEST_F(EfiHandover, NoSetupSectorsMeansFour)
{
    KernelOptions o;
    o.setup_sects = 0;
    EXPECT_EQ(handover(handover_kernel(o), nullptr, {}), EFI_LOAD_ERROR);
    ASSERT_TRUE(entered);  // at (4 + 1) x 512 + handover_offset + 0x200
    const auto& bp = *reinterpret_cast<const boot_params*>(entered->bp.data());
    EXPECT_EQ(bp.hdr.setup_sects, 4);
    const Allocation* code = holding(entered->live, bp.hdr.code32_start);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(bp.hdr.code32_start, code->address + 5 * 512);
    // Without a command line and an initrd their fields stay 0.
    EXPECT_EQ((std::vector<uint32_t>{bp.hdr.cmd_line_ptr, bp.ext_cmd_line_ptr, bp.hdr.ramdisk_image,
                                     bp.ext_ramdisk_image, bp.hdr.ramdisk_size, bp.ext_ramdisk_size}),
              std::vector<uint32_t>(6, 0));
    EXPECT_FALSE(entered->cmdline);
}

TEST_F(EfiHandover, Refusals)
{
    struct Case {
        const char* what;
        KernelOptions options;
        std::function<void(std::vector<uint8_t>&)> damage;
        EFI_STATUS status;
        const char* message;  // nullptr: nothing logged
    } cases[] = {
        {"shorter than 4096 bytes", {.size = 4095}, nullptr, EFI_LOAD_ERROR, nullptr},
        {"no HdrS", {}, [](auto& k) { k[0x205] = 'T'; }, EFI_UNSUPPORTED, "Unsupported kernel image."},
        {"no boot flag", {}, [](auto& k) { k[0x1FE] = 0; }, EFI_UNSUPPORTED, "Unsupported kernel image."},
        {"protocol 2.10", {.version = 0x020A}, nullptr, EFI_UNSUPPORTED, "Kernel too old."},
        {"not relocatable", {.relocatable = 0}, nullptr, EFI_UNSUPPORTED, "Kernel is not relocatable."},
        {"protocol 2.12 without a 64-bit handover entry", {.version = 0x020C, .xloadflags = XLF_EFI_HANDOVER_32},
         nullptr, EFI_UNSUPPORTED, "Kernel does not support EFI handover protocol."},
        {"handover_offset 0", {.handover_offset = 0}, nullptr, EFI_UNSUPPORTED,
         "Kernel does not support EFI handover protocol."},
        {"the entry at the end of the image", {.handover_offset = 0x4000 - 4 * 512 - 0x200}, nullptr, EFI_UNSUPPORTED,
         "Kernel does not support EFI handover protocol."},
        {"the entry far beyond the image", {.handover_offset = 0xFFFFFFF0}, nullptr, EFI_UNSUPPORTED,
         "Kernel does not support EFI handover protocol."},
        {"a header too short to hold handover_offset", {.header_length = 0x65}, nullptr, EFI_UNSUPPORTED,
         "Kernel does not support EFI handover protocol."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        auto kernel = handover_kernel(c.options);
        if (c.damage)
            c.damage(kernel);
        EXPECT_EQ(handover(kernel, u"quiet", {}), c.status);
        EXPECT_FALSE(entered);
        EXPECT_EQ(fw().calls().count("AllocatePages"), 0u);
        if (c.message) {
            EXPECT_TRUE(console().starts_with("efi-handover.cpp:")) << console();
            EXPECT_TRUE(console().ends_with(std::string("@ovlan_exec_efi_handover: ") + c.message + "\r\n"))
                << console();
        } else {
            EXPECT_EQ(console(), "");
        }
    }
}

TEST_F(EfiHandover, ProtocolVersion20BTakesNothingAbove4GiB)
{
    // 2.11 has no xloadflags: the field is not even read, so its bits change nothing.
    auto kernel = handover_kernel({.version = 0x020B, .xloadflags = XLF_CAN_BE_LOADED_ABOVE_4G});
    std::vector<uint8_t> initrd_bytes(5000, 0x5A);
    iovec high_initrd = place(initrd_bytes, true);
    EXPECT_EQ(handover(kernel, u"root=/dev/sda1", high_initrd), EFI_LOAD_ERROR);
    ASSERT_TRUE(entered);
    const auto& bp = *reinterpret_cast<const boot_params*>(entered->bp.data());

    EXPECT_LT(entered->bp_address, FOUR_GIB);
    uint64_t cmdline = join(bp.hdr.cmd_line_ptr, bp.ext_cmd_line_ptr);
    EXPECT_LE(cmdline, CMDLINE_PTR_MAX);
    EXPECT_EQ(entered->cmdline, "root=/dev/sda1");
    // The initrd above 4 GiB is copied below it, into loader data.
    uint64_t initrd = join(bp.hdr.ramdisk_image, bp.ext_ramdisk_image);
    EXPECT_NE(initrd, reinterpret_cast<uintptr_t>(high_initrd.iov_base));
    EXPECT_EQ(bp.ext_ramdisk_image, 0u);
    const Allocation* copy = holding(entered->live, initrd);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->type, static_cast<UINT32>(EfiLoaderData));
    EXPECT_LE(copy->address + copy->size, FOUR_GIB);
    EXPECT_EQ(entered->initrd, initrd_bytes);
}

TEST_F(EfiHandover, WithoutAbove4GiBEverythingStaysBelow)
{
    auto kernel = handover_kernel({.xloadflags = XLF_KERNEL_64 | XLF_EFI_HANDOVER_64});
    iovec high_initrd = place(std::vector<uint8_t>(100, 1), true);
    EXPECT_EQ(handover(kernel, u"x", high_initrd), EFI_LOAD_ERROR);
    ASSERT_TRUE(entered);
    const auto& bp = *reinterpret_cast<const boot_params*>(entered->bp.data());
    EXPECT_LT(entered->bp_address, FOUR_GIB);
    EXPECT_LE(join(bp.hdr.cmd_line_ptr, bp.ext_cmd_line_ptr), CMDLINE_PTR_MAX);
    EXPECT_LT(join(bp.hdr.ramdisk_image, bp.ext_ramdisk_image), FOUR_GIB);
    EXPECT_EQ(entered->initrd, std::vector<uint8_t>(100, 1));
}

TEST_F(EfiHandover, Above4GiBOnlyTheKernelCopyIsKeptLow)
{
    // Kernel and initrd both above 4 GiB: the kernel is copied below, the initrd stays,
    // the block and the command line may go anywhere (the fake allocates from the top).
    auto kernel_bytes = handover_kernel();
    iovec kernel = place(kernel_bytes, true);
    std::vector<uint8_t> initrd_bytes(3, 7);
    iovec initrd = place(initrd_bytes, true);
    EXPECT_EQ(ovlan_exec_efi_handover(image_handle(), u"quiet", kernel, initrd, 0), EFI_LOAD_ERROR);
    ASSERT_TRUE(entered);
    const auto& bp = *reinterpret_cast<const boot_params*>(entered->bp.data());

    const Allocation* code = holding(entered->live, bp.hdr.code32_start);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->type, static_cast<UINT32>(EfiLoaderCode));
    EXPECT_LE(code->address + code->size, FOUR_GIB);
    EXPECT_EQ(join(bp.hdr.ramdisk_image, bp.ext_ramdisk_image), reinterpret_cast<uintptr_t>(initrd.iov_base));
    EXPECT_EQ(bp.ext_ramdisk_image, 1u);
    EXPECT_GE(entered->bp_address, FOUR_GIB);
    EXPECT_GE(join(bp.hdr.cmd_line_ptr, bp.ext_cmd_line_ptr), FOUR_GIB);
    EXPECT_EQ(entered->cmdline, "quiet");
}

TEST_F(EfiHandover, KernelCopyHasRoomForTheWholeImage)
{
    // SizeOfImage beyond the file: the copy holds it all, zero behind the file's bytes
    // (fresh pages are not zero in the fake).
    auto kernel = handover_kernel();
    size_t size_of_image = 0x9800;
    EXPECT_EQ(handover(kernel, nullptr, {}, size_of_image), EFI_LOAD_ERROR);
    ASSERT_TRUE(entered);
    const auto& bp = *reinterpret_cast<const boot_params*>(entered->bp.data());
    const Allocation* code = holding(entered->live, bp.hdr.code32_start);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->size, 0xA000u);
    const auto* copy = reinterpret_cast<const uint8_t*>(code->address);
    EXPECT_EQ(memcmp(copy, kernel.data(), kernel.size()), 0);
    EXPECT_EQ(std::vector<uint8_t>(copy + kernel.size(), copy + code->size),
              std::vector<uint8_t>(code->size - kernel.size(), 0));
}

TEST_F(EfiHandover, NeverRunsInPlace)
{
    // Below 4 GiB and as large as its image, the kernel could run where it lies (in the
    // stub's own section); it gets code pages of its own all the same.
    auto bytes = handover_kernel();
    iovec kernel = place(bytes, false);
    EXPECT_EQ(ovlan_exec_efi_handover(image_handle(), nullptr, kernel, {}, bytes.size()), EFI_LOAD_ERROR);
    ASSERT_TRUE(entered);
    const auto& bp = *reinterpret_cast<const boot_params*>(entered->bp.data());
    const Allocation* code = holding(entered->live, bp.hdr.code32_start);
    ASSERT_NE(code, nullptr);
    EXPECT_NE(code->address, reinterpret_cast<uintptr_t>(kernel.iov_base));
    EXPECT_EQ(code->type, static_cast<UINT32>(EfiLoaderCode));
}

TEST_F(EfiHandover, CommandLine)
{
    std::u16string long_line(300, u'a');
    std::u16string page_line(4096, u'b');
    struct Case {
        const char* what;
        std::u16string line;
        uint32_t cmdline_size;
        std::string want;
        uint64_t pages;
    } cases[] = {
        {"cut to cmdline_size", long_line, 255, std::string(255, 'a'), 1},
        {"non-ASCII and DEL become spaces, controls pass", u"caf\u00e9 \u007f\u0080\t\u20ac!", 0x7FF,
         "caf    \t !", 1},
        {"4096 characters and the NUL take two pages", page_line, 0x7FFF, std::string(4096, 'b'), 2},
        {"an empty line is a NUL", u"", 0x7FF, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        EXPECT_EQ(handover(handover_kernel({.cmdline_size = c.cmdline_size}), c.line.c_str(), {}), EFI_LOAD_ERROR);
        ASSERT_TRUE(entered);
        EXPECT_EQ(entered->cmdline, c.want);
        const auto& bp = *reinterpret_cast<const boot_params*>(entered->bp.data());
        const Allocation* line = holding(entered->live, join(bp.hdr.cmd_line_ptr, bp.ext_cmd_line_ptr));
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->size, c.pages * 4096);
    }
}

TEST_F(EfiHandover, VersionZeroImagesTakeThisWay)
{
    // A PE image with major image version 0 whose headers also hold the setup header.
    auto kernel = test_pe::build({{".text", std::vector<uint8_t>(0x3000, 0x90)}}, {.major_image_version = 0});
    auto header = handover_kernel({.size = kernel.size()});
    memcpy(kernel.data() + 0x1F1, header.data() + 0x1F1, 0x26C - 0x1F1);
    uint64_t entry = handover_entry_offset(3, 0x1000);
    memcpy(kernel.data() + entry, header.data() + entry, 12);
    kernel_ = kernel;

    EXPECT_EQ(ovlan_exec(image_handle(), u"quiet", iovec{kernel_.data(), kernel_.size()}, {}), EFI_LOAD_ERROR);
    ASSERT_TRUE(entered);
    EXPECT_EQ(entered->cmdline, "quiet");
    // The copy has room for the PE image's SizeOfImage.
    const auto& bp = *reinterpret_cast<const boot_params*>(entered->bp.data());
    const Allocation* code = holding(entered->live, bp.hdr.code32_start);
    ASSERT_NE(code, nullptr);
    uint32_t size_of_image;
    memcpy(&size_of_image, kernel.data() + test_pe::pe_offset(kernel) + 24 + 56, 4);
    EXPECT_EQ(code->size, (size_of_image + 4095) / 4096 * 4096);
    EXPECT_EQ(fw().images().loaded().size(), 0u);  // never loaded by the firmware
}

}  // namespace
