// The random-seed refresh: the seed derived from a fixed sequence of inputs, when there is
// too little entropy to go on, the seed file's sizes and failures, every secret wiped, and
// the search for the EFI system partition through crafted GPTs.

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "boot/random-seed.h"
#include "efi/guids.h"
#include "efi/runtime_services.h"
#include "efi/time.h"
#include "fake_firmware/block_io.h"
#include "fake_firmware/file_system.h"
#include "fake_firmware/gpt.h"
#include "fake_firmware/hash.h"
#include "fake_firmware/images.h"
#include "fake_firmware/rng.h"
#include "fake_firmware/variables.h"
#include "fundamental/sha256-fundamental.h"
#include "stub_fixture.h"

namespace {

using fake_firmware::DevicePath;
using fake_firmware::DiskOptions;
using fake_firmware::Disks;
using fake_firmware::FileSystems;
using fake_firmware::GptBuilder;
using fake_firmware::InMemoryFileSystem;
using fake_firmware::InstalledDisk;
namespace gh = fake_firmware::gpt_header;

// make_disk tells the two file systems apart by this unique id, not by position, so it has to
// differ from kDataUnique.
constexpr EFI_GUID kEspUnique = efi_guid("e5b0c3a1-2f4d-4e6b-8a9c-0d1e2f3a4b5c");
constexpr EFI_GUID kDataType = efi_guid("0fc63daf-8483-4772-8e79-3d69d8477de4");
constexpr EFI_GUID kDataUnique = efi_guid("a1b2c3d4-e5f6-4789-abcd-ef0123456789");
const char16_t* const kSeedPath = u"\\loader\\random-seed";

// Repeatable test bytes. Since 13 * 256 is a multiple of 256, the products alone would repeat
// every 256 bytes; i >> 8 shifts each block by one more. With seed 1, byte 0 is 1, byte 1 is 14
// and byte 256 is 2, so a chunk read twice or out of place changes the hash.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
    return v;
}

// memcpy rather than a cast pointer, because the offsets need not be aligned for T. Values are
// taken in the host's byte order, which matches GPT's little-endian fields on a little-endian
// machine.
template <class T> T get(const std::vector<uint8_t>& b, size_t at)
{
    T v;
    memcpy(&v, b.data() + at, sizeof v);
    return v;
}
template <class T> void set(std::vector<uint8_t>& b, size_t at, T v)
{
    memcpy(b.data() + at, &v, sizeof v);
}

// GPT surgery on a disk image: the header at an LBA, its entry array, their CRCs.
struct Gpt {
    std::vector<uint8_t>& image;
    uint32_t bs;

    size_t at(uint64_t lba) const { return lba * bs; }
    template <class T> T field(uint64_t lba, size_t f) const { return get<T>(image, at(lba) + f); }
    // Leaves the CRCs as they were. A case that wants its change to pass as a well-formed header
    // calls fix_header_crc or fix_entries_crc afterwards; one about a bad array CRC writes that
    // field and calls only fix_header_crc.
    template <class T> void put(uint64_t lba, size_t f, T v) { set<T>(image, at(lba) + f, v); }
    void fix_header_crc(uint64_t lba)
    {
        // The CRC is computed over the header with its own field set to zero, so the old value has
        // to go first.
        put<uint32_t>(lba, gh::kHeaderCrc, 0);
        // Covers as many bytes as the header claims. The case with a size of 513 in a 512-byte
        // block therefore has a matching CRC and can fail only for its size.
        put<uint32_t>(lba, gh::kHeaderCrc,
                      fake_firmware::crc32(image.data() + at(lba), field<uint32_t>(lba, gh::kHeaderSize)));
    }
    void fix_entries_crc(uint64_t lba)
    {
        size_t n = size_t{field<uint32_t>(lba, gh::kEntryCount)} * field<uint32_t>(lba, gh::kEntrySize);
        put<uint32_t>(lba, gh::kEntryCrc,
                      fake_firmware::crc32(image.data() + at(field<uint64_t>(lba, gh::kEntryLba)), n));
        // Last, because the array's CRC is itself a field that the header's CRC covers.
        fix_header_crc(lba);
    }
    // Lays the primary array out again with entries of `size` bytes (the first 128 bytes
    // of each as before, the rest zero), as many as fit where the 128 entries were.
    void restride_primary(uint32_t size)
    {
        size_t array = at(field<uint64_t>(1, gh::kEntryLba));
        // A copy is needed since the new entries overlap the old: with 256-byte entries, entry 1
        // moves from byte 128 to byte 256, where old entry 2 was.
        std::vector<uint8_t> old(image.begin() + array, image.begin() + array + 128 * 128);
        // The array keeps its 16384 bytes: 256-byte entries give 64, 384-byte ones 42 with 256
        // bytes left over, and 8192-byte ones 2.
        uint32_t count = 128 * 128 / size;
        std::fill(image.begin() + array, image.begin() + array + 128 * 128, 0);
        for (uint32_t i = 0; i < count && i < 128; i++)
            memcpy(image.data() + array + size_t{i} * size, old.data() + size_t{i} * 128, std::min<uint32_t>(size, 128));
        put<uint32_t>(1, gh::kEntrySize, size);
        put<uint32_t>(1, gh::kEntryCount, count);
        // Reads size and count back from the header, so both must be written before. The backup
        // GPT keeps its 128-byte entries.
        fix_entries_crc(1);
    }
};

// The inputs the refresh hashes, and what it must derive from them.
struct SeedInputs {
    std::optional<std::vector<uint8_t>> previous;  // seed bytes of an earlier table
    std::optional<std::vector<uint8_t>> rng;
    std::optional<std::vector<uint8_t>> token;
    std::vector<uint8_t> file;
    uint64_t count = 1;
    std::optional<EFI_TIME> time;
};

struct Derived {
    std::vector<uint8_t> file;   // the whole file afterwards
    std::vector<uint8_t> table;  // the whole table
};

// Works out the expected result without calling the refresh. The message is a label, then the
// inputs in a fixed order, each after its length as 8 bytes; an absent input leaves just a length
// of 0. The SHA-256 of it is then hashed twice more, for the file and for the table. With a
// 32-byte earlier table, the RNG, a 40-byte token, a 512-byte file and the time, the message has
// 33 + 40 + 40 + 48 + 520 + 16 + 24 = 721 bytes.
Derived derive(const SeedInputs& in)
{
    std::vector<uint8_t> m;
    auto add = [&](const void* p, size_t n) { m.insert(m.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n); };
    auto add_size = [&](uint64_t n) { add(&n, 8); };
    // 33 counts the characters without the terminating NUL, and unlike the inputs the label has no
    // length in front.
    add("korvane-boot random seed label v1", 33);
    add_size(in.previous ? in.previous->size() : 0);
    if (in.previous)
        add(in.previous->data(), in.previous->size());
    add_size(in.rng ? 32 : 0);
    if (in.rng)
        add(in.rng->data(), 32);
    add_size(in.token ? in.token->size() : 0);
    if (in.token)
        add(in.token->data(), in.token->size());
    add_size(in.file.size());
    add(in.file.data(), in.file.size());
    add_size(8);
    add(&in.count, 8);
    add_size(in.time ? 16 : 0);
    if (in.time)
        add(&*in.time, 16);
    fake_firmware::Sha256 digest = fake_firmware::sha256(m.data(), m.size());

    Derived d;
    uint8_t zero = 0, one = 1;
    // A single byte after the digest, 0 or 1, makes two different seeds. Neither can be worked out
    // from the other without the digest, so reading the file does not give away what went into the
    // table.
    auto file_seed = fake_firmware::sha256_parts({{digest.data(), 32}, {&zero, 1}});
    auto table_seed = fake_firmware::sha256_parts({{digest.data(), 32}, {&one, 1}});
    // The file keeps its length: 32 seed bytes, then zeros, 480 of them for a 512-byte file. The
    // input file must have at least 32 bytes for the copy below.
    d.file.assign(in.file.size(), 0);
    memcpy(d.file.data(), file_seed.data(), 32);
    d.table = {32, 0, 0, 0};
    d.table.insert(d.table.end(), table_seed.begin(), table_seed.end());
    return d;
}

std::string hex(const std::vector<uint8_t>& b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// A pool that has no room for EfiACPIReclaimMemory, the random-seed table's type.
EFI_STATUS(EFIAPI* firmware_allocate_pool)(EFI_MEMORY_TYPE, UINTN, VOID**) = nullptr;
// Fails just the one type, so the refresh gets its other buffers and reaches the table allocation.
// firmware_allocate_pool must be set before the hook goes in; refuse_acpi_reclaim_pool does both
// in that order.
EFI_STATUS EFIAPI allocate_pool_but_acpi_reclaim(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer)
{
    return type == EfiACPIReclaimMemory ? EFI_OUT_OF_RESOURCES : firmware_allocate_pool(type, size, buffer);
}

// A variable service that reports LoaderSystemToken as present with no bytes.
EFI_STATUS(EFIAPI* firmware_get_variable)(const CHAR16*, const EFI_GUID*, UINT32*, UINTN*, VOID*) = nullptr;
EFI_STATUS EFIAPI empty_system_token(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes, UINTN* size,
                                     VOID* data)
{
    // Picked out by name alone; LoaderFeatures and other variables must still be answered by the
    // fake firmware's own service.
    if (std::u16string(name) == u"LoaderSystemToken") {
        *size = 0;
        return EFI_SUCCESS;
    }
    return firmware_get_variable(name, vendor, attributes, size, data);
}

// A test sets up the disk and the entropy inputs, runs refresh_random_seed(self()), then compares
// seed_file() and table() with what derive() gives. Tests that loop over cases call reset() at the
// start of each round. The pointers disk_, esp_ and data_ lead into the fake firmware and hold
// only from make_disk to TearDown.
class RandomSeed : public StubTest {
public:
    // The cases' set-up functions reach into the fixture.
    using FakeFirmwareTest::fw;
    using FakeFirmwareTest::runtime_services;

    // A disk [ESP, data] (or [data, ESP]) with the seed file on the ESP; the stub lies on
    // the partition `boot_index`.
    struct Layout {
        uint32_t block_size = 512;
        uint32_t io_align = 0;
        bool esp_second = false;
        size_t boot_index = 0;  // of the disk's partitions, in disk order
        std::optional<std::vector<uint8_t>> seed = pattern(512, 1);
        // Runs on the raw bytes before the fake firmware sees them, so the partition handles come
        // from the altered GPT.
        std::function<void(Gpt&)> before_install;
        // Runs once the partition handles exist, so a change here can make the GPT on disk
        // disagree with them.
        std::function<void(InstalledDisk&)> after_install;
    };
    void make_disk(const Layout& l)
    {
        // 16 MiB in either block size: 32768 blocks of 512 bytes, so the last LBA is 32767, or
        // 4096 blocks of 4096 bytes, last LBA 4095. FindingTheEspThroughTheGpt relies on these
        // numbers.
        uint64_t blocks = (16u << 20) / l.block_size;
        GptBuilder b(l.block_size, blocks);
        uint64_t part = (4u << 20) / l.block_size;
        if (l.esp_second)
            b.add(kDataType, kDataUnique, part, u"data").add(EFI_PART_TYPE_EFI_SYSTEM_PART_GUID, kEspUnique, part, u"ESP");
        else
            b.add(EFI_PART_TYPE_EFI_SYSTEM_PART_GUID, kEspUnique, part, u"ESP").add(kDataType, kDataUnique, part, u"data");
        std::vector<uint8_t> image = b.build();
        Gpt gpt{image, l.block_size};
        if (l.before_install)
            l.before_install(gpt);
        DiskOptions o;
        o.block_size = l.block_size;
        o.io_align = l.io_align;
        disk_ = &fw().module<Disks>().add(image, DevicePath().acpi().pci(3, 0).sata(0), o);
        // Each partition the firmware found gets a file system. A damaged GPT may leave one out,
        // and esp_ or data_ then stays null, which is why the lines below test for it.
        for (auto& p : disk_->partitions) {
            InMemoryFileSystem& fs = fw().module<FileSystems>().create_on(p.handle);
            if (p.entry.unique == kEspUnique)
                esp_ = &fs;
            else
                data_ = &fs;
        }
        if (esp_ && l.seed)
            esp_->add_file(kSeedPath, *l.seed);
        if (data_)
            data_->add_file(kSeedPath, pattern(64, 9));  // not the ESP: never touched
        if (l.after_install)
            l.after_install(*disk_);
        if (l.boot_index < disk_->partitions.size())
            self()->DeviceHandle = disk_->partitions[l.boot_index].handle;
    }
    EFI_LOADED_IMAGE_PROTOCOL* self() { return fw().images().self_loaded_image(); }
    void install_rng(std::vector<uint8_t> bytes)
    {
        fw().module<fake_firmware::Rng>().install();
        fw().module<fake_firmware::Rng>().set_bytes(std::move(bytes));
    }
    void set_variable(const char16_t* name, const EFI_GUID& vendor, std::vector<uint8_t> data)
    {
        fw().variables().set(name, vendor, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, std::move(data));
    }
    void secure_boot() { set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, {1}); }
    // A table of an earlier stage: size field, then seed bytes (size field bytes unless
    // given), in pool memory the refresh may free.
    uint8_t* install_previous(uint32_t size_field, size_t seed_bytes)
    {
        void* p = nullptr;
        EXPECT_EQ(BS->AllocatePool(EfiACPIReclaimMemory, 4 + seed_bytes, &p), EFI_SUCCESS);
        auto* t = static_cast<uint8_t*>(p);
        // The size field is written as given and may claim more than `seed_bytes`; only the latter
        // decides how much is allocated.
        memcpy(t, &size_field, 4);
        auto seed = pattern(seed_bytes, 77);
        memcpy(t + 4, seed.data(), seed_bytes);
        fw().install_configuration_table(RANDOM_SEED_TABLE_GUID, t);
        // Remembered so that TearDown can free the table if the refresh left it alone. A test that
        // expects it to be retired sets previous_ to null afterwards; otherwise a new table at the
        // reused address would be taken for the old one.
        previous_ = t;
        return t;
    }
    std::vector<uint8_t> table() const
    {
        auto* t = static_cast<const uint8_t*>(const_cast<RandomSeed*>(this)->fw().configuration_table(RANDOM_SEED_TABLE_GUID));
        if (!t)
            return {};
        uint32_t size;
        memcpy(&size, t, 4);
        return std::vector<uint8_t>(t, t + 4 + std::min<uint32_t>(size, 1 << 16));
    }
    std::vector<uint8_t> seed_file() const
    {
        if (!esp_) {
            ADD_FAILURE() << "the firmware made no handle for the ESP";
            return {};
        }
        return esp_->read(kSeedPath).value_or(std::vector<uint8_t>{});
    }
    EFI_TIME now() { return fw().time(); }
    // Every pool buffer of this size freed so far held only zeros, and there was one.
    // Sizes are chosen apart from the other buffers a refresh frees (32 is a device path).
    bool freed_wiped(size_t size) { return freed_of_size(size) > 0 && none_unwiped(size); }
    // Also true when no buffer of that size was freed at all. It fits cases where the refresh may
    // stop before reading the token or the file; where the buffer must have existed, use
    // freed_wiped.
    bool none_unwiped(size_t size)
    {
        for (const auto& f : fw().memory().freed())
            if (f.kind == fake_firmware::AllocationKind::Pool && f.size == size && !f.all_zero)
                return false;
        return true;
    }
    size_t freed_of_size(size_t size)
    {
        size_t n = 0;
        for (const auto& f : fw().memory().freed())
            n += f.kind == fake_firmware::AllocationKind::Pool && f.size == size;
        return n;
    }
    // What the refresh leaves installed passes to the kernel; an earlier table it did not
    // retire is the test's.
    void TearDown() override
    {
        void* t = fw().configuration_table(RANDOM_SEED_TABLE_GUID);
        if (t && t != previous_)
            fw().memory().hand_over(t);
        // find() tells whether the block is still allocated, so a table the refresh already freed
        // is not freed twice.
        if (previous_ && fw().memory().find(previous_))
            BS->FreePool(previous_);
        previous_ = nullptr;
        disk_ = nullptr;
        esp_ = data_ = nullptr;
        // The base class goes last: the lines above still need the fake firmware and BS.
        StubTest::TearDown();
    }
    // Gives each case in a loop a new firmware, so nothing set up for one case reaches the next.
    // fail_table_pool, no_seed_file and whole_disk_fs are not touched; the loops that use them set
    // them again themselves.
    void reset()
    {
        TearDown();
        SetUp();
    }

    void refuse_acpi_reclaim_pool()
    {
        // Saved first because the hook forwards to it. A second call without restore_pool in
        // between would save the hook itself, which would then call itself without end.
        firmware_allocate_pool = BS->AllocatePool;
        BS->AllocatePool = allocate_pool_but_acpi_reclaim;
    }
    void restore_pool()
    {
        if (firmware_allocate_pool)
            BS->AllocatePool = firmware_allocate_pool;
        firmware_allocate_pool = nullptr;
    }

    bool fail_table_pool = false;
    bool no_seed_file = false;
    InMemoryFileSystem* whole_disk_fs = nullptr;
    InstalledDisk* disk_ = nullptr;
    InMemoryFileSystem* esp_ = nullptr;
    InMemoryFileSystem* data_ = nullptr;
    uint8_t* previous_ = nullptr;
};

// The hash state with the digest and the 32-byte RNG / new-seed buffer live in one
// buffer of this size.
constexpr size_t kSecretsSize = sizeof(sha256_ctx) + 2 * SHA256_DIGEST_SIZE;

TEST_F(RandomSeed, SeedsDerivedFromAFixedSequenceOfInputs)
{
    make_disk({});
    std::vector<uint8_t> rng = pattern(32, 0x40);
    install_rng(rng);
    std::vector<uint8_t> token = pattern(40, 0x90);
    set_variable(u"LoaderSystemToken", LOADER_INTERFACE_VENDOR_GUID, token);
    uint8_t* previous = install_previous(32, 32);
    std::vector<uint8_t> previous_seed(previous + 4, previous + 36);

    refresh_random_seed(self());

    Derived want = derive({previous_seed, rng, token, pattern(512, 1), 1, now()});
    EXPECT_EQ(seed_file(), want.file);
    EXPECT_EQ(table(), want.table);
    // The same, computed once with Python's hashlib from the sequence written out by hand.
    EXPECT_EQ(hex(std::vector<uint8_t>(want.file.begin(), want.file.begin() + 32)), "fc598be8c0b081517f442e16f96ed7143034bb97d45660f61f49d5a2aed3492b");
    EXPECT_EQ(hex(std::vector<uint8_t>(want.table.begin() + 4, want.table.end())), "308d99aa599e903136e54f219c34232375f0e78b11d7b204352da8c9f7751592");
    // Installed as ACPI-reclaim pool, the previous table wiped and freed.
    const fake_firmware::Allocation* a = fw().memory().find(fw().configuration_table(RANDOM_SEED_TABLE_GUID));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->type, static_cast<UINT32>(EfiACPIReclaimMemory));
    EXPECT_EQ(a->size, 36u);
    EXPECT_EQ(fw().memory().was_wiped(previous), std::optional<bool>(true));
    previous_ = nullptr;
    // Secrets: token, file contents, hash state.
    EXPECT_TRUE(freed_wiped(40)) << "token";
    EXPECT_TRUE(freed_wiped(512)) << "file contents";
    EXPECT_TRUE(freed_wiped(kSecretsSize)) << "hash state, digest, RNG bytes";
    // The disk was connected before its GPT was read, recursively.
    ASSERT_FALSE(fw().protocols().connects.empty());
    EXPECT_EQ(fw().protocols().connects.back().controller, disk_->handle);
    EXPECT_TRUE(fw().protocols().connects.back().recursive);
    EXPECT_EQ(console(), "");
}

// Whether there is entropy enough to go on, and what each source adds.
TEST_F(RandomSeed, EntropyGating)
{
    const std::vector<uint8_t> rng = pattern(32, 3), token_long = pattern(36, 5), token16 = pattern(16, 6);
    struct Case {
        const char* what;
        int previous;                      // seed bytes of an earlier table, -1 for none
        // Two levels: no value leaves the protocol out altogether, EFI_SUCCESS installs it with
        // its bytes, and an error installs it but makes the first GetRNG fail.
        std::optional<EFI_STATUS> rng;     // none: no protocol; else what GetRNG returns
        bool secure_boot;
        std::optional<std::vector<uint8_t>> token;
        // The cases show the rule: the RNG or an earlier table of 32 bytes is enough by itself,
        // while a token is enough only with Secure Boot off and at 36 bytes, not at 16. A short
        // token is still hashed when something else provides the entropy.
        bool refreshed;
        const char* message;
    } cases[] = {
        {"RNG alone", -1, EFI_SUCCESS, true, {}, true, nullptr},
        {"nothing, Secure Boot on", -1, {}, true, {}, false, nullptr},
        {"nothing, Secure Boot off: no token either", -1, {}, false, {}, false, nullptr},
        {"no RNG, Secure Boot off, a 36-byte token", -1, {}, false, token_long, true, nullptr},
        {"no RNG, Secure Boot off, a 16-byte token is too little", -1, {}, false, token16, false, nullptr},
        {"a 16-byte token with the RNG", -1, EFI_SUCCESS, true, token16, true, nullptr},
        {"RNG unsupported, Secure Boot on", -1, EFI_UNSUPPORTED, true, token_long, false, nullptr},
        {"RNG failing, Secure Boot off, a token", -1, EFI_DEVICE_ERROR, false, token_long, true,
         "Failed to acquire RNG data, proceeding without: Device error"},
        {"RNG failing, Secure Boot on, an earlier table of 32 bytes", 32, EFI_DEVICE_ERROR, true, {}, true,
         "Failed to acquire RNG data, proceeding without: Device error"},
        {"an earlier table of 16 bytes is too little", 16, {}, true, {}, false, nullptr},
        {"an earlier table of 32 bytes, nothing else", 32, {}, true, {}, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        make_disk({});
        if (c.rng) {
            install_rng(rng);
            if (*c.rng != EFI_SUCCESS)
                fw().calls().fail("Rng.GetRNG", 1, *c.rng);
        }
        if (c.secure_boot)
            secure_boot();
        if (c.token)
            set_variable(u"LoaderSystemToken", LOADER_INTERFACE_VENDOR_GUID, *c.token);
        std::optional<std::vector<uint8_t>> previous;
        if (c.previous >= 0) {
            uint8_t* t = install_previous(static_cast<uint32_t>(c.previous), static_cast<size_t>(c.previous));
            previous.emplace(t + 4, t + 4 + c.previous);
        }

        refresh_random_seed(self());

        if (c.refreshed) {
            // An RNG that failed adds a length of 0, the same as one that is not there.
            bool rng_used = c.rng && *c.rng == EFI_SUCCESS;
            Derived want = derive({previous, rng_used ? std::optional(rng) : std::nullopt, c.token, pattern(512, 1), 1,
                                   now()});
            EXPECT_EQ(seed_file(), want.file);
            EXPECT_EQ(table(), want.table);
            if (previous)
                previous_ = nullptr;  // retired
        } else {
            EXPECT_EQ(seed_file(), pattern(512, 1));
            // previous_ is null when the case has no earlier table, so this one check covers both
            // "nothing installed" and "the earlier table still installed".
            EXPECT_EQ(fw().configuration_table(RANDOM_SEED_TABLE_GUID), previous_);
        }
        if (c.token)
            EXPECT_TRUE(none_unwiped(c.token->size())) << "token";
        EXPECT_TRUE(none_unwiped(512)) << "file contents";
        EXPECT_TRUE(freed_wiped(kSecretsSize));
        if (c.message) {
            EXPECT_NE(console().find(c.message), std::string::npos) << console();
            // In the warning colour.
            bool yellow = false;
            for (const auto& run : fw().con_out().runs())
                yellow |= run.attribute == (EFI_YELLOW | EFI_BACKGROUND_BLACK) &&
                          utf8(run.text).find(c.message) != std::string::npos;
            EXPECT_TRUE(yellow);
        } else
            EXPECT_EQ(console(), "");
    }
}

TEST_F(RandomSeed, LoaderFeaturesAndTheSystemTokenVariable)
{
    const std::vector<uint8_t> rng = pattern(32, 3);
    struct Case {
        const char* what;
        // The first byte decides: 0x40 alone stops the refresh, while 0xBF, which is all the other
        // bits of that byte, does not. The variable has to be 8 bytes long; the 4-byte one with
        // 0x40 is ignored.
        std::optional<std::vector<uint8_t>> features;
        std::function<void(RandomSeed&)> token;
        bool refreshed;
        const char* message;
    } cases[] = {
        {"the boot loader refreshed it", std::vector<uint8_t>{0x40, 0, 0, 0, 0, 0, 0, 0}, nullptr, false, nullptr},
        {"other loader features", std::vector<uint8_t>{0xBF, 0xFF, 0, 0, 0, 0, 0, 0}, nullptr, true, nullptr},
        {"a 4-byte LoaderFeatures", std::vector<uint8_t>{0x40, 0, 0, 0}, nullptr, true, nullptr},
        {"a token that cannot be read",
         {},
         [](RandomSeed& t) {
             t.set_variable(u"LoaderSystemToken", LOADER_INTERFACE_VENDOR_GUID, pattern(32, 1));
             t.fw().calls().fail("GetVariable", 2, EFI_DEVICE_ERROR);  // after LoaderFeatures
         },
         true, "Failed to read LoaderSystemToken EFI variable: Device error"},
        {"an empty token, as firmware may report one",
         {},
         [](RandomSeed& t) {
             // The original goes into firmware_get_variable before the hook is set, because the
             // hook forwards other names to it. The loop takes the same pointer as the sign that
             // it has something to put back.
             firmware_get_variable = t.runtime_services()->GetVariable;
             t.runtime_services()->GetVariable = empty_system_token;
         },
         true, "System token too short, ignoring."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        make_disk({});
        install_rng(rng);
        if (c.features)
            set_variable(u"LoaderFeatures", LOADER_INTERFACE_VENDOR_GUID, *c.features);
        if (c.token)
            c.token(*this);
        refresh_random_seed(self());
        if (firmware_get_variable)
            runtime_services()->GetVariable = firmware_get_variable;
        firmware_get_variable = nullptr;
        // The token is left empty in the expected inputs of each case: one that cannot be read or
        // has no bytes is hashed as absent.
        if (c.refreshed)
            EXPECT_EQ(seed_file(), derive({{}, rng, {}, pattern(512, 1), 1, now()}).file);
        else {
            EXPECT_EQ(seed_file(), pattern(512, 1));
            // The loader's flag is looked at before the search for the ESP, so the block device
            // must show no access at all.
            EXPECT_EQ(disk_->device->accesses().size(), 0u) << "the disk was not even read";
        }
        EXPECT_EQ(fw().configuration_table(RANDOM_SEED_TABLE_GUID) != nullptr, c.refreshed);
        if (c.message)
            EXPECT_NE(console().find(c.message), std::string::npos) << console();
        else
            EXPECT_EQ(console(), "");
    }
}

// The file keeps its size; only 32 to 32768 bytes are seed files.
TEST_F(RandomSeed, SeedFileSizes)
{
    const std::vector<uint8_t> rng = pattern(32, 3);
    struct Case {
        size_t size;
        const char* message;
    } cases[] = {
        {31, "Random seed file is too short."}, {32, nullptr}, {512, nullptr}, {32768, nullptr},
        {32769, "Random seed file is too large."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        reset();
        Layout l;
        l.seed = pattern(c.size, 2);
        make_disk(l);
        install_rng(rng);
        refresh_random_seed(self());
        // Both limits are tried on either side: 31 and 32769 bytes are refused with the file
        // untouched and no table, 32 and 32768 are accepted.
        if (c.message) {
            EXPECT_EQ(seed_file(), pattern(c.size, 2));
            EXPECT_EQ(fw().configuration_table(RANDOM_SEED_TABLE_GUID), nullptr);
            EXPECT_NE(console().find(c.message), std::string::npos) << console();
            continue;
        }
        Derived want = derive({{}, rng, {}, pattern(c.size, 2), 1, now()});
        EXPECT_EQ(seed_file(), want.file);
        EXPECT_EQ(table(), want.table);
        // A 32-byte buffer cannot be told from a device path of the same size, so the wipe check
        // is left out there.
        if (c.size != 32)
            EXPECT_TRUE(freed_wiped(c.size));
        EXPECT_EQ(console(), "");
    }
}

// Each way the file, the clock or the firmware's table can fail. The seed file is
// rewritten before a table is published: no table follows a file that was not.
TEST_F(RandomSeed, FailuresOnTheWay)
{
    const std::vector<uint8_t> rng = pattern(32, 3);
    const std::vector<uint8_t> old = pattern(512, 1);
    enum class File { unchanged, refreshed, any };
    struct Case {
        const char* what;
        std::function<void(RandomSeed&)> setup;
        // `unchanged` compares the old bytes and `refreshed` the derived ones; `any` makes no
        // claim, as in cases where the failure comes after some bytes may have been written. By
        // the call numbers below, the zeros are the first write, then comes a flush, and the seed
        // is the second write.
        File file;
        bool table;
        const char* message;  // none: silent
    } cases[] = {
        {"no seed file", [](RandomSeed&) {}, File::any, false, nullptr},
        {"read-only ESP", [](RandomSeed& t) { t.esp_->set_read_only(true); }, File::unchanged, false, nullptr},
        {"the file cannot be opened", [](RandomSeed& t) { t.fw().calls().fail("File.Open", 1, EFI_DEVICE_ERROR); },
         File::unchanged, false, "Failed to open random seed file: Device error"},
        {"no file information", [](RandomSeed& t) { t.fw().calls().fail("File.GetInfo", 1, EFI_DEVICE_ERROR); },
         File::unchanged, false, "Failed to get file info for random seed: Device error"},
        {"unreadable", [](RandomSeed& t) { t.esp_->set_read_error(kSeedPath, EFI_DEVICE_ERROR); }, File::unchanged,
         false, "Failed to read random seed file: Device error"},
        {"a short read", [](RandomSeed& t) { t.esp_->set_reported_size(kSeedPath, 600); }, File::unchanged, false,
         "Short read on random seed file."},
        {"no seek to the start", [](RandomSeed& t) { t.fw().calls().fail("File.SetPosition", 1, EFI_DEVICE_ERROR); },
         File::unchanged, false, "Failed to seek to beginning of random seed file: Device error"},
        {"no seek past the seed", [](RandomSeed& t) { t.fw().calls().fail("File.SetPosition", 2, EFI_DEVICE_ERROR); },
         File::unchanged, false, "Failed to seek to offset of random seed file: Device error"},
        {"the zeros cannot be written", [](RandomSeed& t) { t.fw().calls().fail("File.Write", 1, EFI_DEVICE_ERROR); },
         File::unchanged, false, "Failed to write random seed file: Device error"},
        {"the zeros cannot be flushed", [](RandomSeed& t) { t.fw().calls().fail("File.Flush", 1, EFI_DEVICE_ERROR); },
         File::any, false, "Failed to flush random seed file: Device error"},
        {"the seed cannot be written", [](RandomSeed& t) { t.fw().calls().fail("File.Write", 2, EFI_DEVICE_ERROR); },
         File::any, false, "Failed to write random seed file: Device error"},
        {"no table memory", [](RandomSeed& t) { t.fail_table_pool = true; }, File::refreshed, false,
         "Failed to allocate EFI table for random seed: Out of resources"},
        {"the table is refused",
         [](RandomSeed& t) { t.fw().calls().fail("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES); },
         File::refreshed, false, "Failed to install EFI table for random seed: Out of resources"},
        {"no clock", [](RandomSeed& t) { t.fw().calls().fail("GetTime", 1, EFI_DEVICE_ERROR); }, File::refreshed, true,
         nullptr},
        {"no monotonic count while seeded",
         [](RandomSeed& t) { t.fw().calls().fail("GetNextMonotonicCount", 1, EFI_DEVICE_ERROR); }, File::refreshed,
         true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        fail_table_pool = false;
        // The text in `what` also picks out three cases for special handling, here and where `in`
        // is filled below, so rewording those cases means changing the comparisons too.
        no_seed_file = std::string(c.what) == "no seed file";
        Layout l;
        if (no_seed_file)
            l.seed.reset();
        make_disk(l);
        install_rng(rng);
        c.setup(*this);
        if (fail_table_pool)
            refuse_acpi_reclaim_pool();

        refresh_random_seed(self());
        // Before the checks and the next reset(), so that nothing but the refresh meets the
        // failing pool.
        restore_pool();

        SeedInputs in{{}, rng, {}, old, 1, now()};
        if (std::string(c.what) == "no clock")
            in.time.reset();
        // A failed counter is hashed as the value 0 with its usual length of 8, whereas a failed
        // clock leaves only a length of 0.
        if (std::string(c.what) == "no monotonic count while seeded")
            in.count = 0;
        if (c.file == File::unchanged)
            EXPECT_EQ(esp_->read(kSeedPath), std::optional(old));
        if (no_seed_file)
            EXPECT_FALSE(esp_->exists(kSeedPath)) << "never created";
        if (c.file == File::refreshed)
            EXPECT_EQ(seed_file(), derive(in).file);
        EXPECT_EQ(fw().configuration_table(RANDOM_SEED_TABLE_GUID) != nullptr, c.table);
        if (c.table)
            EXPECT_EQ(table(), derive(in).table);
        EXPECT_TRUE(freed_wiped(kSecretsSize));
        if (c.message)
            EXPECT_NE(console().find(c.message), std::string::npos) << console();
        else
            EXPECT_EQ(console(), "");
    }
}

// Without any entropy but the token, a monotonic counter that fails stops the refresh.
TEST_F(RandomSeed, NoMonotonicCountWithoutOtherEntropy)
{
    make_disk({});
    set_variable(u"LoaderSystemToken", LOADER_INTERFACE_VENDOR_GUID, pattern(32, 5));
    // In FailuresOnTheWay the same failure does not stop the refresh, because the RNG has
    // delivered. Here the token is the only source, and the refresh stops after the file was read,
    // which is why a wiped 512-byte buffer is expected at the end.
    fw().calls().fail("GetNextMonotonicCount", 1, EFI_DEVICE_ERROR);
    refresh_random_seed(self());
    EXPECT_EQ(seed_file(), pattern(512, 1));
    EXPECT_EQ(fw().configuration_table(RANDOM_SEED_TABLE_GUID), nullptr);
    EXPECT_NE(console().find("Failed to acquire UEFI monotonic counter: Device error"), std::string::npos);
    EXPECT_TRUE(freed_wiped(512));
}

// A table larger than any seed file is no seed of this system's: not hashed, not touched.
TEST_F(RandomSeed, AnEarlierTableLargerThan32KiBCountsAsAbsent)
{
    make_disk({});
    std::vector<uint8_t> rng = pattern(32, 3);
    install_rng(rng);
    // 0x8001 is 32769, one more than the largest seed file. Only 64 seed bytes really exist, so
    // hashing by the size field would run past the allocation.
    uint8_t* previous = install_previous(0x8001, 64);
    std::vector<uint8_t> before(previous, previous + 68);
    refresh_random_seed(self());
    Derived want = derive({{}, rng, {}, pattern(512, 1), 1, now()});
    EXPECT_EQ(seed_file(), want.file);
    EXPECT_EQ(table(), want.table);
    EXPECT_EQ(std::vector<uint8_t>(previous, previous + 68), before) << "neither wiped nor freed";
}

TEST_F(RandomSeed, TheBootPartitionNeedNotBeTheEsp)
{
    Layout l;
    // The stub is started from the data partition, which has a seed file of a usable size, 64
    // bytes. The refresh has to go through the disk's GPT to the other partition and leave this
    // file as it was.
    l.esp_second = true;
    l.boot_index = 0;  // the data partition
    make_disk(l);
    std::vector<uint8_t> rng = pattern(32, 3);
    install_rng(rng);
    refresh_random_seed(self());
    EXPECT_EQ(seed_file(), derive({{}, rng, {}, pattern(512, 1), 1, now()}).file);
    EXPECT_EQ(data_->read(kSeedPath), std::optional(pattern(64, 9)));
}

// Crafted GPTs and media: each either leads to the ESP or ends the search cleanly, without
// a message, reading only whole blocks.
TEST_F(RandomSeed, FindingTheEspThroughTheGpt)
{
    struct Case {
        const char* what;
        // In the case whose array ends inside a block, 100 entries of 128 bytes make 12800 bytes,
        // or three 4096-byte blocks and 512 bytes. The read therefore has to be rounded up to four
        // blocks while the CRC covers only 12800 bytes.
        Layout layout;
        bool refreshed;
        // Numbers are for 512-byte blocks, where the backup header is at 32767; the loop turns
        // that into the disk's last LBA. {1} means the backup was not tried. A broken primary
        // header, or a refused entry count or size, ends the search, while an array with a bad CRC
        // or beyond the disk leads on to the backup.
        std::vector<uint64_t> header_reads;  // LBAs whose single block was read as a header, in order
    } cases[] = {
        {"a valid GPT", {}, true, {1}},
        {"4096-byte sectors", {.block_size = 4096}, true, {1}},
        {"4096-byte sectors, an entry array that ends inside a block",
         {.block_size = 4096,
          .before_install = [](Gpt& g) { g.put<uint32_t>(1, gh::kEntryCount, 100), g.fix_entries_crc(1); }},
         true, {1}},
        {"an IoAlign of 64 KiB", {.io_align = 65536}, true, {1}},
        {"an IoAlign of 1", {.io_align = 1}, true, {1}},
        {"a bad primary header CRC ends the search",
         {.before_install = [](Gpt& g) { g.put<uint32_t>(1, gh::kHeaderCrc, g.field<uint32_t>(1, gh::kHeaderCrc) ^ 1); }},
         false, {1}},
        {"a bad primary entry-array CRC leads to the backup",
         {.before_install = [](Gpt& g) { g.put<uint32_t>(1, gh::kEntryCrc, 0x12345678), g.fix_header_crc(1); }},
         true, {1, 32767}},
        {"bad entry arrays behind both headers (after the firmware made its partitions): the backup, at the "
         "last block, is read once",
         {.after_install =
              [](InstalledDisk& d) {
                  // Done after installation, so that the partition handles exist although both
                  // arrays are now broken. The backup header is named by the primary and is also
                  // the last block, the place tried when no backup is named; it must still be read
                  // only once.
                  Gpt g{*d.image, 512};
                  for (uint64_t lba : {uint64_t{1}, uint64_t{32767}}) {
                      g.put<uint32_t>(lba, gh::kEntryCrc, 0x12345678);
                      g.fix_header_crc(lba);
                  }
              }},
         false, {1, 32767}},
        {"a primary header that names no backup: the last block",
         {.before_install =
              [](Gpt& g) {
                  // With 0 the header names no backup, so the search has to fall back to the last
                  // block; the bad array CRC is there to send it looking for a backup.
                  g.put<uint64_t>(1, gh::kAlternateLba, 0);
                  g.put<uint32_t>(1, gh::kEntryCrc, 1);
                  g.fix_header_crc(1);
              }},
         true, {1, 32767}},
        {"a primary header at the wrong LBA",
         {.before_install = [](Gpt& g) { g.put<uint64_t>(1, gh::kMyLba, 2), g.fix_header_crc(1); }}, false, {1}},
        {"a wrong revision",
         {.before_install = [](Gpt& g) { g.put<uint32_t>(1, gh::kRevision, 0x00020000), g.fix_header_crc(1); }},
         false, {1}},
        {"a header size past the block",
         {.before_install = [](Gpt& g) { g.put<uint32_t>(1, gh::kHeaderSize, 513), g.fix_header_crc(1); }}, false,
         {1}},
        {"256-byte entries", {.before_install = [](Gpt& g) { g.restride_primary(256); }}, true, {1}},
        {"384-byte entries: a multiple of 128 but not 128 times a power of two",
         {.before_install = [](Gpt& g) { g.restride_primary(384); }}, false, {1}},
        {"8192-byte entries", {.before_install = [](Gpt& g) { g.restride_primary(8192); }}, false, {1}},
        {"no entries (after the firmware made its partitions)",
         {.after_install =
              [](InstalledDisk& d) {
                  Gpt g{*d.image, 512};
                  g.put<uint32_t>(1, gh::kEntryCount, 0);
                  g.fix_header_crc(1);
              }},
         false, {1}},
        {"1025 entries",
         {.before_install = [](Gpt& g) { g.put<uint32_t>(1, gh::kEntryCount, 1025), g.fix_entries_crc(1); }}, false,
         {1}},
        {"an entry array of 2 MiB",
         {.before_install =
              [](Gpt& g) {
                  // 1024 entries is one below the refused 1025, and 2048 is 128 times 16, so what
                  // remains to be refused is the product, 2097152 bytes.
                  g.put<uint32_t>(1, gh::kEntryCount, 1024);
                  g.put<uint32_t>(1, gh::kEntrySize, 2048);
                  g.fix_entries_crc(1);
              }},
         false, {1}},
        {"an entry array beyond the disk: the backup",
         {.before_install = [](Gpt& g) { g.put<uint64_t>(1, gh::kEntryLba, 1u << 30), g.fix_header_crc(1); }}, true,
         {1, 32767}},
        {"no EFI system partition",
         {.before_install =
              [](Gpt& g) {
                  // Both copies lose their ESP entry, so the result does not depend on which one
                  // is read. The type is the first 16 bytes of an entry, and the ESP is entry 0 in
                  // this layout.
                  for (uint64_t lba : {uint64_t{1}, uint64_t{32767}}) {
                      memcpy(g.image.data() + g.at(g.field<uint64_t>(lba, gh::kEntryLba)), &kDataType, 16);
                      g.fix_entries_crc(lba);
                  }
              }},
         false, {1}},
        {"an ESP entry that ends before it starts, then a good one",
         {.esp_second = true,
          .before_install =
              [](Gpt& g) {
                  size_t first = g.at(g.field<uint64_t>(1, gh::kEntryLba));
                  memcpy(g.image.data() + first, &EFI_PART_TYPE_EFI_SYSTEM_PART_GUID, 16);
                  // An entry has its first LBA at byte 32 and its last at byte 40; the last is set
                  // one below the first. Entry 0 is the data partition here, now marked as an ESP,
                  // so it has to be skipped for the real one in entry 1.
                  set<uint64_t>(g.image, first + 40, get<uint64_t>(g.image, first + 32) - 1);
                  g.fix_entries_crc(1);
              }},
         true, {1}},
    };
    std::vector<uint8_t> rng = pattern(32, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        make_disk(c.layout);
        install_rng(rng);
        refresh_random_seed(self());

        if (c.refreshed)
            EXPECT_EQ(seed_file(), derive({{}, rng, {}, pattern(512, 1), 1, now()}).file);
        else
            EXPECT_EQ(seed_file(), pattern(512, 1));
        EXPECT_EQ(fw().configuration_table(RANDOM_SEED_TABLE_GUID) != nullptr, c.refreshed);
        EXPECT_EQ(console(), "");

        uint32_t bs = c.layout.block_size;
        uint64_t last = (16u << 20) / bs - 1;
        std::vector<uint64_t> headers;
        for (const auto& a : disk_->device->accesses()) {
            // The refresh must not write to the disk's blocks; the seed file changes in the
            // in-memory file system, which leaves no trace here.
            EXPECT_FALSE(a.write);
            EXPECT_EQ(a.size % bs, 0u) << "whole blocks only";
            // One block at LBA 1 or at the last LBA counts as a header read; reads elsewhere or of
            // several blocks, such as entry arrays, are not listed.
            if (a.size == bs && (a.lba == 1 || a.lba == last))
                headers.push_back(a.lba);
        }
        std::vector<uint64_t> want = c.header_reads;
        for (auto& lba : want)
            if (lba == 32767)
                lba = last;
        EXPECT_EQ(headers, want);
    }
}

TEST_F(RandomSeed, DisksThatAreNoUse)
{
    std::vector<uint8_t> rng = pattern(32, 3);
    struct Case {
        const char* what;
        std::function<void(RandomSeed&)> setup;
    } cases[] = {
        {"no device", [](RandomSeed& t) {
             // The good disk is still made, so that esp_ is set and the check at the end can show
             // that its seed file was left alone when the stub was not started from it.
             t.make_disk({});
             t.self()->DeviceHandle = nullptr;
         }},
        {"a device path without a hard-drive node",
         [](RandomSeed& t) {
             t.make_disk({});
             InMemoryFileSystem& fs = t.fw().module<FileSystems>().create(DevicePath().pci(9, 0));
             fs.add_file(kSeedPath, pattern(512, 1));
             t.self()->DeviceHandle = fs.handle();
         }},
        {"a medium of two blocks",
         [](RandomSeed& t) {
             t.make_disk({});
             // The partition's path below claims the ESP's unique id, but the disk under it has
             // only 1024 bytes, with no room for a header and its entries.
             DevicePath tiny = DevicePath().pci(8, 0).sata(1);
             t.fw().module<Disks>().add(std::vector<uint8_t>(1024), tiny);
             InMemoryFileSystem& fs = t.fw().module<FileSystems>().create(
                 DevicePath().pci(8, 0).sata(1).hard_drive(1, 0, 2, kEspUnique));
             t.self()->DeviceHandle = fs.handle();
         }},
        {"an ESP that no handle has exactly: the whole disk's own file system is not it",
         [](RandomSeed& t) {
             Layout l;
             l.after_install = [&t](InstalledDisk& d) {
                 // The GPT now places the ESP one block further on than the firmware's
                 // handles, and the disk itself carries a file system.
                 Gpt g{*d.image, 512};
                 size_t entry = g.at(g.field<uint64_t>(1, gh::kEntryLba));
                 // Byte 32 is the entry's first LBA. Moved by one block, it matches no partition
                 // handle, yet the disk's own path is still a leading part of the ESP's, and a
                 // lookup content with the nearest parent would end at the whole disk's file
                 // system.
                 set<uint64_t>(*d.image, entry + 32, get<uint64_t>(*d.image, entry + 32) + 1);
                 g.fix_entries_crc(1);
                 InMemoryFileSystem& whole = t.fw().module<FileSystems>().create_on(d.handle);
                 whole.add_file(kSeedPath, pattern(512, 1));
                 t.whole_disk_fs = &whole;
             };
             t.make_disk(l);
         }},
        {"no pages for the header",
         [](RandomSeed& t) {
             t.make_disk({});
             // The call to fail is given by its number among all calls so far, so those already
             // made during set-up are counted in and the next one fails.
             t.fw().calls().fail("AllocatePages", t.fw().calls().count("AllocatePages") + 1, EFI_OUT_OF_RESOURCES);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        // reset() leaves this alone, and a pointer from the last case would lead into a firmware
        // that is gone.
        whole_disk_fs = nullptr;
        install_rng(rng);
        c.setup(*this);
        refresh_random_seed(self());
        EXPECT_EQ(seed_file(), pattern(512, 1));
        if (whole_disk_fs)
            EXPECT_EQ(whole_disk_fs->read(kSeedPath), std::optional(pattern(512, 1)));
        EXPECT_EQ(fw().configuration_table(RANDOM_SEED_TABLE_GUID), nullptr);
        EXPECT_EQ(console(), "");
    }
}

}  // namespace
