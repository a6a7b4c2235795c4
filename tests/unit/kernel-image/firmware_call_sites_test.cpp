// Every call site of the stub on 32-bit firmware, through the scripted 32-bit
// firmware: each service and protocol function the stub uses gets the argument
// slots the firmware-call rule promises (pointers and UINTN one slot, 64-bit values
// two, low half first; 8-byte outputs with their high half cleared), and what the
// "firmware" writes back in its 32-bit layouts arrives where the stub reads it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <bootproto/boot_params.h>
#include <efi/guids.h>
#include <efi/media_device_path.h>
#include <efi/protocols/pci_io.h>

#include "fake_firmware32.h"
#include "fake_hw.h"
#include "firmware.h"
#include "helpers.h"
#include "initrd.h"
#include "measure.h"
#include "platform_data.h"
#include "randomness.h"

namespace {

using fake32::at;
using fake32::low;
using fake32::status32;
using fake_thunk::Call;

constexpr uint32_t IMAGE = 0x4000;
constexpr uint64_t NO_LIMIT = ~uint64_t{0};

uint32_t slot_of(const void* p)
{
    return low(p);
}

// Each test gets its own fixture and so its own scripted firmware. A test installs protocols in
// fw, runs one stub function, and then checks both the recorded slots and the result the stub
// produced.
class CallSites32 : public testing::Test {
protected:
    // The calls, in order, that went to function.
    std::vector<Call> calls(uint32_t function) { return fw.calls_to(function); }
    // Turns a field's offset in the 32-bit boot services table into the function value the thunk
    // records, so expectations can name a service by its field.
    uint32_t bs_id(size_t offset) { return fw.boot_service_id(offset); }
    // A copy of bytes in the firmware's memory.
    template <class T> T* copy(const T* data, size_t count)
    {
        // The block comes from fw because the tests narrow its address with low(), which keeps 32
        // bits. The count is in elements, so a string needs its terminator counted in.
        T* p = fw.make<T>(count);
        memcpy(p, data, sizeof(T) * count);
        return p;
    }
    std::vector<const setup_data*> records(const boot_params* bp)
    {
        std::vector<const setup_data*> out;
        // Follows the physical next links from the boot parameters until a 0 link. The result
        // keeps list order, which the tests index directly, and is empty when no record was added.
        for (uint64_t a = bp->hdr.setup_data; a; a = reinterpret_cast<const setup_data*>(a)->next)
            out.push_back(reinterpret_cast<const setup_data*>(a));
        return out;
    }

    fake32::Firmware32 fw;
};

// The services the stub's wrappers reach, one row each.
TEST_F(CallSites32, BootAndRuntimeServiceWrappers)
{
    // The outputs are filled with set bits in their upper halves before the calls: size, for
    // instance, starts as 0xCCCCCCCC00000040. A zero upper half afterwards therefore shows that
    // the wrapper cleared it, as 32-bit firmware writes just the lower four bytes.
    auto* iface = fw.make<void*>();
    auto* path = fw.make<const EFI_DEVICE_PATH_PROTOCOL*>();
    auto* device = fw.make<EFI_HANDLE>();
    auto* table = fw.make<uint8_t>(16);
    auto* name = copy(u"RandomSeed", 11);
    auto* attributes = fw.make<UINT32>();
    auto* size = fw.make<UINTN>();
    auto* data = fw.make<uint8_t>(8);
    *path = &initrd_device_path.vendor.Header;
    *iface = reinterpret_cast<void*>(0xAAAAAAAAAAAAAAAAull);
    *device = reinterpret_cast<EFI_HANDLE>(0xBBBBBBBBBBBBBBBBull);
    *size = 0xCCCCCCCC00000040ull;
    struct Case {
        const char* name;
        std::function<void()> call;
        uint32_t function;
        // The leading slots that the call must fill; the loop below expects every slot after them
        // to be 0.
        std::vector<uint32_t> slots;
        // Eight-byte variables whose upper four bytes must be 0 once the call has returned.
        std::vector<void*> high_halves_cleared;
    } cases[] = {
        {"LocateProtocol", [&] { bs::locate_protocol(&EFI_RNG_PROTOCOL_GUID, nullptr, iface); },
         bs_id(offsetof(EFI_BOOT_SERVICES32, LocateProtocol)), {slot_of(&EFI_RNG_PROTOCOL_GUID), 0, low(iface)},
         {iface}},
        {"InstallConfigurationTable", [&] { bs::install_configuration_table(&RANDOM_SEED_TABLE_GUID, table); },
         bs_id(offsetof(EFI_BOOT_SERVICES32, InstallConfigurationTable)),
         {slot_of(&RANDOM_SEED_TABLE_GUID), low(table)}, {}},
        {"LocateDevicePath", [&] { bs::locate_device_path(&EFI_LOAD_FILE2_PROTOCOL_GUID, path, device); },
         bs_id(offsetof(EFI_BOOT_SERVICES32, LocateDevicePath)),
         {slot_of(&EFI_LOAD_FILE2_PROTOCOL_GUID), low(path), low(device)}, {path, device}},
        {"GetVariable", [&] { rt::get_variable(name, &RANDOM_SEED_TABLE_GUID, attributes, size, data); },
         fw.runtime_service_id(offsetof(EFI_RUNTIME_SERVICES32, GetVariable)),
         {low(name), slot_of(&RANDOM_SEED_TABLE_GUID), low(attributes), low(size), low(data)}, {size}},
        {"SetVariable", [&] { rt::set_variable(name, &RANDOM_SEED_TABLE_GUID, 7, 5, data); },
         fw.runtime_service_id(offsetof(EFI_RUNTIME_SERVICES32, SetVariable)),
         {low(name), slot_of(&RANDOM_SEED_TABLE_GUID), 7, 5, low(data)}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is emptied for each row so that the count of one below also proves that a
        // wrapper makes a single firmware call.
        fake_thunk::state().calls.clear();
        c.call();
        ASSERT_EQ(fake_thunk::state().calls.size(), 1u);
        const Call& got = fake_thunk::state().calls[0];
        EXPECT_EQ(got.function, c.function);
        // All eight slots are compared. InstallConfigurationTable lists two, so slots 2 to 7 must
        // be 0, which catches an argument that was wrongly split in two or passed on by mistake.
        for (size_t i = 0; i < 8; i++)
            EXPECT_EQ(got.slots[i], i < c.slots.size() ? c.slots[i] : 0u) << "slot " << i;
        // On this little-endian machine, element 1 of the variable seen as 32-bit words is its
        // upper half.
        for (void* out : c.high_halves_cleared)
            EXPECT_EQ(static_cast<uint32_t*>(out)[1], 0u);
    }
}

TEST_F(CallSites32, RngGetRng)
{
    auto* rng = fw.make<EFI_RNG_PROTOCOL32>();
    // Slot 2 is the length and slot 3 the buffer. The bytes count up from 0xA0, so the last of 16
    // is 0xA0 + 15 = 0xAF, which the test checks to see that the whole buffer was filled.
    rng->GetRNG = fw.function([](const Call& c) {
        for (uint32_t i = 0; i < c.slots[2]; i++)
            at<uint8_t>(c.slots[3])[i] = static_cast<uint8_t>(0xA0 + i);
        return 0u;
    });
    fw.install(EFI_RNG_PROTOCOL_GUID, rng);
    auto* buffer = fw.make<uint8_t>(16);
    // Starting from an error means that the success expected below can only come from the stub's
    // own return value.
    EFI_STATUS status = EFI_ABORTED;
    // Pointers to the stub's local variables also have to fit one 32-bit slot, so the stub code
    // runs on a low stack instead of the test's own.
    fake32::on_low_stack(fw, [&] { status = efi_rng_get(16, buffer); });
    EXPECT_EQ(status, EFI_SUCCESS);
    auto got = calls(rng->GetRNG);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].slots, (std::array<uint32_t, 8>{low(rng), 0, 16, low(buffer), 0, 0, 0, 0}));
    EXPECT_EQ(buffer[15], 0xAF);
}

// HashLogExtendEvent takes eight slots: the protocol, three 64-bit values, the event.
TEST_F(CallSites32, MeasurementThroughTheTpmAndTheConfidentialService)
{
    static const uint8_t data[5] = {1, 2, 3, 4, 5};
    struct Case {
        const char* name;
        bool tpm;
        // The register expected in the event: PCR 9 itself with the TPM, and the measurement
        // register that PCR 9 maps to, 3, with the confidential service.
        uint32_t register_index;
    } cases[] = {{"TCG2", true, 9}, {"CC", false, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own firmware with just one of the two protocols installed, so the stub
        // has to take the path under test and nothing carries over from the previous case.
        fake32::Firmware32 local;
        std::vector<uint8_t> event;
        auto* protocol = local.make<EFI_TCG2_PROTOCOL32>();
        auto* cc = local.make<EFI_CC_MEASUREMENT_PROTOCOL32>();
        // Serves both protocols, since their slots are the same here. The event starts with its
        // own 32-bit size, and it is copied out during the call so that the checks do not depend
        // on how long the stub keeps its buffer.
        auto extend = [&](const Call& call) {
            if (!call.slots[7])
                return status32(EFI_INVALID_PARAMETER);
            uint32_t record_size = *at<uint32_t>(call.slots[7]);
            event.assign(at<uint8_t>(call.slots[7]), at<uint8_t>(call.slots[7]) + record_size);
            return 0u;
        };
        protocol->HashLogExtendEvent = local.function(extend);
        cc->HashLogExtendEvent = local.function(extend);
        // Answers 3 for PCR 9 and 0 for any other, so a wrong PCR number would show in the event
        // as register 0.
        cc->MapPcrToMrIndex = local.function([](const Call& call) {
            *at<uint32_t>(call.slots[2]) = call.slots[1] == 9 ? 3 : 0;
            return 0u;
        });
        if (c.tpm)
            local.install(EFI_TCG2_PROTOCOL_GUID, protocol);
        else
            local.install(EFI_CC_MEASUREMENT_PROTOCOL_GUID, cc);
        EFI_STATUS status = EFI_ABORTED;
        fake32::on_low_stack(local, [&] { status = tagged_event_measure(data, sizeof data, TAGGED_EVENT_INITRD); });
        EXPECT_EQ(status, EFI_SUCCESS);
        auto got = local.calls_to(c.tpm ? protocol->HashLogExtendEvent : cc->HashLogExtendEvent);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].slots[0], c.tpm ? low(protocol) : low(cc));
        EXPECT_EQ(got[0].slots[1], 0u) << "flags, low half";
        EXPECT_EQ(got[0].slots[2], 0u) << "flags, high half";
        EXPECT_EQ(got[0].slots[3], low(data)) << "data, low half";
        EXPECT_EQ(got[0].slots[4], 0u) << "data, high half";
        EXPECT_EQ(got[0].slots[5], sizeof data) << "size, low half";
        EXPECT_EQ(got[0].slots[6], 0u) << "size, high half";
        // 26 bytes of headers come before the text, which takes 13: twelve characters and the
        // terminator. Asserting this first keeps the reads below inside the vector.
        ASSERT_GE(event.size(), 26u + 13u);
        uint32_t pcr, tag;
        // The headers are packed: a 4-byte event size, then a 4-byte header size and a 2-byte
        // version put the register index at offset 10. With the 4-byte event type after it, the
        // tag lands at 18. memcpy is used because neither offset is a multiple of four.
        memcpy(&pcr, event.data() + 10, 4);
        memcpy(&tag, event.data() + 18, 4);
        EXPECT_EQ(pcr, c.register_index);
        EXPECT_EQ(tag, STUB_INITRD_EVENT_TAG_ID);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(event.data() + 26)), "Ovlan initrd");
        if (!c.tpm) {
            auto mapped = local.calls_to(cc->MapPcrToMrIndex);
            ASSERT_EQ(mapped.size(), 1u);
            EXPECT_EQ(mapped[0].slots[0], low(cc));
            EXPECT_EQ(mapped[0].slots[1], 9u);
        }
    }
}

TEST_F(CallSites32, InitrdFromTheLoadFile2Provider)
{
    static const uint8_t initrd[] = "the initrd's bytes";
    constexpr uint32_t PROVIDER = 0x7000;
    const auto* end_node = &initrd_device_path.end;
    // Plays a successful lookup: the path pointer is moved on to the end node and the provider's
    // handle is returned. The stub must then look up LoadFile2 on that handle and pass the
    // remaining path, not the one it started with.
    fw.boot_service(offsetof(EFI_BOOT_SERVICES32, LocateDevicePath), [&](const Call& c) {
        EXPECT_EQ(at<uint32_t>(c.slots[1])[1], 0u) << "the path pointer's high half";
        *at<uint32_t>(c.slots[1]) = low(end_node);
        *at<uint32_t>(c.slots[2]) = PROVIDER;
        return 0u;
    });
    auto* provider = fw.make<EFI_LOAD_FILE2_PROTOCOL32>();
    provider->LoadFile = fw.function([&](const Call& c) {
        auto* size = at<uint32_t>(c.slots[3]);
        EXPECT_EQ(size[1], 0u) << "the size's high half";
        // The usual two-step exchange: a call without a buffer, or with one that is too small,
        // gets the needed size and an error, and the next call gets the data. The stub has to
        // treat this first error as an answer.
        if (!c.slots[4] || *size < sizeof initrd) {
            *size = sizeof initrd;
            return status32(EFI_BUFFER_TOO_SMALL);
        }
        memcpy(at<void>(c.slots[4]), initrd, sizeof initrd);
        *size = sizeof initrd;
        return 0u;
    });
    fw.install(EFI_LOAD_FILE2_PROTOCOL_GUID, provider, PROVIDER);

    EFI_STATUS status = EFI_ABORTED;
    initrd_table* table = nullptr;
    fake32::on_low_stack(fw, [&] { status = initrd_load(stub_options{}, nullptr, 0x7FFFFFFF, NO_LIMIT, &table); });
    ASSERT_EQ(status, EFI_SUCCESS);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->size, sizeof initrd);
    EXPECT_EQ(memcmp(reinterpret_cast<const void*>(table->base), initrd, sizeof initrd), 0);
    auto got = calls(provider->LoadFile);
    ASSERT_EQ(got.size(), 2u);
    for (const auto& c : got) {
        EXPECT_EQ(c.slots[0], low(provider));
        EXPECT_EQ(c.slots[1], low(end_node)) << "the path behind the provider's device";
        EXPECT_EQ(c.slots[2], 0u) << "BootPolicy";
    }
    EXPECT_EQ(got[0].slots[4], 0u);
    // The second call loads straight into the pages that the table describes, so there is no
    // intermediate buffer. The cast loses nothing as long as the base is below 4 GiB.
    EXPECT_EQ(got[1].slots[4], static_cast<uint32_t>(table->base));
    // The pages were asked for below 4 GiB, whatever the soft and hard limits.
    auto pages = calls(bs_id(offsetof(EFI_BOOT_SERVICES32, AllocatePages)));
    ASSERT_FALSE(pages.empty());
    EXPECT_EQ(pages[0].slots[0], static_cast<uint32_t>(AllocateMaxAddress));
}

// "initrd=" files: the device-path text service (a pointer result), the volume and
// the file protocol's Open, GetInfo, Read and Close.
TEST_F(CallSites32, InitrdFromFiles)
{
    static const char contents[] = "file initrd";
    constexpr uint32_t DEVICE = 0x8000;
    auto* from_text = fw.make<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL32>();
    std::u16string converted_text;
    // This function takes no protocol pointer, so slot 0 is already the text. The string is copied
    // because the stub's buffer is valid for certain only during the call.
    from_text->ConvertTextToDevicePath = fw.function([&](const Call& c) {
        converted_text = at<char16_t>(c.slots[0]);
        return 0u;  // names no device: the file is on the image's own volume
    });
    fw.install(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, from_text);

    auto* root = fw.make<EFI_FILE_PROTOCOL32>();
    auto* file = fw.make<EFI_FILE_PROTOCOL32>();
    auto* volume = fw.make<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL32>();
    volume->OpenVolume = fw.function([&](const Call& c) {
        EXPECT_EQ(at<uint32_t>(c.slots[1])[1], 0u);
        *at<uint32_t>(c.slots[1]) = low(root);
        return 0u;
    });
    fw.install(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, volume, DEVICE);
    std::u16string opened;
    // Slot 1 receives the new file, slot 2 is the name, and the 64-bit mode and attributes take
    // slots 3 to 6, which the test checks half by half.
    root->Open = fw.function([&](const Call& c) {
        opened = at<char16_t>(c.slots[2]);
        *at<uint32_t>(c.slots[1]) = low(file);
        return 0u;
    });
    file->GetInfo = fw.function([&](const Call& c) {
        EXPECT_EQ(memcmp(at<EFI_GUID>(c.slots[1]), &EFI_FILE_INFO_ID, sizeof(EFI_GUID)), 0);
        uint64_t size = sizeof contents;
        // FileSize is the second 64-bit field of EFI_FILE_INFO, behind Size, hence offset 8. It is
        // the one field that this fake fills in.
        memcpy(at<uint8_t>(c.slots[3]) + 8, &size, 8);
        *at<uint32_t>(c.slots[2]) = 0x60;
        return 0u;
    });
    uint32_t offset = 0;
    file->Read = fw.function([&](const Call& c) {
        auto* n = at<uint32_t>(c.slots[1]);
        EXPECT_EQ(n[1], 0u);
        // Hands out the smaller of what was asked for and what is left, and moves the offset on. A
        // caller may thus read in pieces, and gets 0 bytes at the end of the file.
        uint32_t give = *n < sizeof contents - offset ? *n : sizeof contents - offset;
        memcpy(at<void>(c.slots[2]), contents + offset, give);
        offset += give;
        *n = give;
        return 0u;
    });
    // Both objects share one Close function, so the calls to it form a single ordered list and
    // slot 0 tells which object was closed.
    root->Close = file->Close = fw.function([](const Call&) { return 0u; });

    auto* image = fw.make<EFI_LOADED_IMAGE_PROTOCOL32>();
    static const char16_t options[] = u"initrd=\\a.img";
    image->LoadOptions = low(copy(options, sizeof options / 2));
    // This size is in bytes, while the copy above counts characters: 14 characters with the
    // terminator make 28 bytes.
    image->LoadOptionsSize = sizeof options;
    image->DeviceHandle = DEVICE;

    EFI_STATUS status = EFI_ABORTED;
    EFI_PHYSICAL_ADDRESS base = 0;
    uint64_t size = 0;
    fake32::on_low_stack(fw, [&] {
        // The image is in the 32-bit layout although the parameter has the native type. The cast
        // only gets the pointer across, and the stub must read the fields through the 32-bit
        // layout.
        status = initrd_load_from_files(stub_options{}, reinterpret_cast<const EFI_LOADED_IMAGE_PROTOCOL*>(image),
                                        u"initrd=", 14, 0x7FFFFFFF, NO_LIMIT, &base, &size);
    });
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(size, sizeof contents);
    EXPECT_EQ(memcmp(reinterpret_cast<const void*>(base), contents, sizeof contents), 0);
    // The option was written as "\a.img". The leading backslash is gone both from the text given
    // for conversion and from the name opened on the volume.
    EXPECT_EQ(converted_text, u"a.img");
    EXPECT_EQ(opened, u"a.img");
    auto open = calls(root->Open);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].slots[0], low(root));
    EXPECT_EQ(open[0].slots[3], 1u) << "EFI_FILE_MODE_READ, low half";
    EXPECT_EQ(open[0].slots[4], 0u);
    EXPECT_EQ(open[0].slots[5], 0u) << "attributes";
    EXPECT_EQ(open[0].slots[6], 0u);
    EXPECT_EQ(calls(volume->OpenVolume)[0].slots[0], low(volume));
    EXPECT_EQ(calls(file->Read)[0].slots[0], low(file));
    auto closed = calls(root->Close);
    ASSERT_EQ(closed.size(), 2u) << "the file and the volume";
    // The file is closed before the volume it was opened from.
    EXPECT_EQ(closed[0].slots[0], low(file));
    EXPECT_EQ(closed[1].slots[0], low(root));
}

TEST_F(CallSites32, PciOptionRoms)
{
    static const uint8_t rom_a[] = {0x55, 0xAA, 1}, rom_b[] = {0x55, 0xAA, 2, 3};
    // Handles are four bytes wide in the firmware's buffer, so the stub has to step through it in
    // 32-bit units; steps of eight bytes would merge both handles into one.
    auto* handles = fw.make<uint32_t>(2);
    handles[0] = 0x9000;
    handles[1] = 0x9100;
    fw.boot_service(offsetof(EFI_BOOT_SERVICES32, LocateHandleBuffer), [&](const Call& c) {
        EXPECT_EQ(c.slots[0], static_cast<uint32_t>(ByProtocol));
        EXPECT_EQ(memcmp(at<EFI_GUID>(c.slots[1]), &EFI_PCI_IO_PROTOCOL_GUID, sizeof(EFI_GUID)), 0);
        *at<uint32_t>(c.slots[3]) = 2;
        *at<uint32_t>(c.slots[4]) = low(handles);
        return 0u;
    });
    uint32_t read = fw.function([&](const Call& c) {
        EXPECT_EQ(c.slots[1], static_cast<uint32_t>(EfiPciIoWidthUint16));
        EXPECT_EQ(c.slots[3], 1u) << "count";
        // Builds the ID from the protocol's own address and the configuration offset, so each
        // record can be traced to its device: with an address ending in 0x3400, offset 0 gives
        // 0x3400 and offset 2 gives 0x3402.
        uint16_t id = static_cast<uint16_t>((c.slots[0] & 0xFFF0) | c.slots[2]);
        memcpy(at<void>(c.slots[4]), &id, 2);
        return 0u;
    });
    uint32_t location = fw.function([&](const Call& c) {
        // Slots 1 to 4 are the segment, bus, device and function outputs. Each gets a different
        // multiple of 0x10, so two swapped outputs would be noticed.
        for (uint32_t i = 1; i <= 4; i++) {
            EXPECT_EQ(at<uint32_t>(c.slots[i])[1], 0u) << "high half of location " << i;
            *at<uint32_t>(c.slots[i]) = i * 0x10 + (c.slots[0] & 0xF0);
        }
        return 0u;
    });
    EFI_PCI_IO_PROTOCOL32* pci[2];
    const uint8_t* roms[2] = {rom_a, rom_b};
    size_t rom_sizes[2] = {sizeof rom_a, sizeof rom_b};
    for (int i = 0; i < 2; i++) {
        pci[i] = static_cast<EFI_PCI_IO_PROTOCOL32*>(fw.take(sizeof(EFI_PCI_IO_PROTOCOL32), 0x100));
        pci[i]->Pci.Read = read;
        pci[i]->GetLocation = location;
        pci[i]->RomSize = rom_sizes[i];
        pci[i]->RomImage = low(copy(roms[i], rom_sizes[i]));
        // Each protocol is installed on its own handle, which makes the stub ask for it once per
        // handle in the buffer.
        fw.install(EFI_PCI_IO_PROTOCOL_GUID, pci[i], handles[i]);
    }
    auto* bp = fw.make<boot_params>();
    fake32::on_low_stack(fw, [&] { pci_roms_setup(bp); });

    auto list = records(bp);
    ASSERT_EQ(list.size(), 2u);
    // Records are expected in the order of the handles, so index i picks the device and its record
    // alike.
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        const auto* rom = reinterpret_cast<const setup_pci_rom*>(list[i]);
        EXPECT_EQ(rom->head.type, SETUP_PCI);
        EXPECT_EQ(rom->vendor, low(pci[i]) & 0xFFF0);
        EXPECT_EQ(rom->devid, (low(pci[i]) & 0xFFF0) | 2);
        uint32_t bus_bits = low(pci[i]) & 0xF0;
        EXPECT_EQ(rom->segment, 0x10 + bus_bits);
        EXPECT_EQ(rom->bus, 0x20 + bus_bits);
        EXPECT_EQ(rom->device, 0x30 + bus_bits);
        EXPECT_EQ(rom->function, 0x40 + bus_bits);
        EXPECT_EQ(rom->rom_size, rom_sizes[i]);
        // The ROM image lies directly behind the fixed part of its record.
        EXPECT_EQ(memcmp(rom + 1, roms[i], rom_sizes[i]), 0);
    }
    auto reads = calls(read);
    // Two reads for each device, first the vendor ID at offset 0 and then the device ID at offset
    // 2.
    ASSERT_EQ(reads.size(), 4u);
    EXPECT_EQ(reads[0].slots[0], low(pci[0]));
    EXPECT_EQ(reads[0].slots[2], 0u) << "vendor offset";
    EXPECT_EQ(reads[1].slots[2], 2u) << "device offset";
    auto freed = calls(bs_id(offsetof(EFI_BOOT_SERVICES32, FreePool)));
    // Only the last FreePool call is compared, so other pool memory may be freed before it.
    ASSERT_FALSE(freed.empty());
    EXPECT_EQ(freed.back().slots[0], low(handles)) << "the handle buffer goes back";
}

TEST_F(CallSites32, AppleDeviceProperties)
{
    static const uint8_t properties[] = {'p', 'r', 'o', 'p', 's', '!'};
    // The count of 6 takes in the terminator of the five-letter vendor string.
    fw.st->FirmwareVendor = low(copy(u"Apple", 6));
    auto* protocol = fw.make<APPLE_DEVICE_PROPERTIES_PROTOCOL32>();
    protocol->Version = 0x10000;
    protocol->GetAllProperties = fw.function([&](const Call& c) {
        auto* size = at<uint32_t>(c.slots[2]);
        // Without a large enough buffer the call reports the six bytes needed and fails, so the
        // stub must call once for the size and once for the data.
        if (!c.slots[1] || *size < sizeof properties) {
            *size = sizeof properties;
            return status32(EFI_BUFFER_TOO_SMALL);
        }
        memcpy(at<void>(c.slots[1]), properties, sizeof properties);
        return 0u;
    });
    fw.install(APPLE_DEVICE_PROPERTIES_PROTOCOL_GUID, protocol);
    auto* bp = fw.make<boot_params>();
    fake32::on_low_stack(fw, [&] { apple_platform_setup(bp); });

    auto list = records(bp);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->type, SETUP_APPLE_PROPERTIES);
    EXPECT_EQ(list[0]->len, sizeof properties);
    EXPECT_EQ(memcmp(list[0] + 1, properties, sizeof properties), 0);
    auto got = calls(protocol->GetAllProperties);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].slots[0], low(protocol));
    EXPECT_EQ(got[0].slots[1], 0u);
    // The second call gets the address just behind the record's header, so the firmware writes the
    // properties directly into the record that the kernel will read.
    EXPECT_EQ(got[1].slots[1], low(list[0] + 1));
}

// Entered through the .compat entry, a failed start goes back to the entry's
// caller with the narrowed status; on every other way in it ends in Exit.
TEST_F(CallSites32, FailedStartThroughTheCompatEntry)
{
    struct Case {
        uint32_t compat_return;
        // The function value that the first thunk call must carry: the return address itself when
        // there is one, otherwise the Exit service.
        uint32_t first_function;
    } cases[] = {{0x00401234, 0x00401234}, {0, bs_id(offsetof(EFI_BOOT_SERVICES32, Exit))}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.compat_return);
        fake_thunk::state().calls.clear();
        mixed_mode_compat_return = c.compat_return;
        // The scripted calls return to the stub, so in both cases the run ends with the processor
        // halted.
        auto stop = FAKE_HW_RUN(stub_exit(reinterpret_cast<EFI_HANDLE>(IMAGE), EFI_LOAD_ERROR));
        // This is a global, so it is put back to 0 before any check can leave the test; otherwise
        // later tests would seem to have come through the .compat entry.
        mixed_mode_compat_return = 0;
        EXPECT_EQ(stop, fake_hw::Stop::halted);
        ASSERT_FALSE(fake_thunk::state().calls.empty());
        const Call& first = fake_thunk::state().calls[0];
        EXPECT_EQ(first.function, c.first_function);
        // The entry's caller gets the status as its first argument, while Exit takes the image
        // handle first and the status second. Narrowing moves the error bit from bit 63 to bit 31,
        // so 0x8000000000000001 becomes 0x80000001.
        EXPECT_EQ(first.slots[c.compat_return ? 0 : 1], 0x80000001u) << "EFI_LOAD_ERROR, narrowed";
    }
}

}  // namespace
