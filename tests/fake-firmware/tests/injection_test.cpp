// Failure injection and the failure sweep.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "efi/guids.h"
#include "efi/protocols/simple_file_system.h"
#include "fake_firmware/file_system.h"
#include "fake_firmware/fixture.h"
#include "fake_firmware/sweep.h"

namespace fake_firmware {
namespace {

// A small flow of the kind the boot code has: find the volume, open a file, read it into
// pool memory, release everything. `leak_on_read_error` plants the classic bug.
EFI_STATUS read_config(EFI_SYSTEM_TABLE* st, EFI_HANDLE volume, std::string* out, bool leak_on_read_error = false) {
    // The services called here, in order, are HandleProtocol, OpenVolume, Open, AllocatePool and
    // Read. The tests below rely on that order and count, so adding or moving a call changes which
    // step an injected failure hits.
    EFI_BOOT_SERVICES* bs = st->BootServices;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fs = nullptr;
    EFI_STATUS err = bs->HandleProtocol(volume, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void**>(&fs));
    if (err != EFI_SUCCESS)
        return err;
    EFI_FILE_PROTOCOL* root = nullptr;
    err = fs->OpenVolume(fs, &root);
    if (err != EFI_SUCCESS)
        return err;
    EFI_FILE_PROTOCOL* file = nullptr;
    err = root->Open(root, &file, u"\\loader\\entry.conf", EFI_FILE_MODE_READ, 0);
    if (err != EFI_SUCCESS) {
        // From here on each exit has to close root; the two returns above had nothing open yet.
        root->Close(root);
        return err;
    }
    char* buffer = nullptr;
    err = bs->AllocatePool(EfiLoaderData, 64, reinterpret_cast<void**>(&buffer));
    if (err == EFI_SUCCESS) {
        // The capacity goes in and the bytes read come out: the 13 bytes of "title korvane" leave
        // 13 here, which bounds the copy into the string.
        UINTN n = 64;
        err = file->Read(file, &n, buffer);
        if (err == EFI_SUCCESS)
            out->assign(buffer, n);
        // With the flag set, the buffer is dropped on a failed read and nowhere else. That gives a
        // leak which just one of the five failure points can expose.
        if (err == EFI_SUCCESS || !leak_on_read_error)
            bs->FreePool(buffer);
    }
    // Reached whether the allocation or the read failed or not. The results of Close are ignored,
    // so err still holds the first failure.
    file->Close(file);
    root->Close(root);
    return err;
}

// Has the signature the sweeps expect of their set-up step, so the same volume serves them and the
// fixture tests.
void make_volume(FakeFirmware& fw) {
    auto& fs = fw.module<FileSystems>().create(DevicePath().pci(1, 0).hard_drive(1, 2048, 4096, EFI_GUID{1}));
    fs.add_file(u"\\loader\\entry.conf", "title korvane");
}

// Takes the first handle with a file system on it. Without a volume, at(0) throws, so make_volume
// has to run first.
EFI_HANDLE volume_of(FakeFirmware& fw) {
    return fw.protocols().handles(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID).at(0);
}

class Injection : public FakeFirmwareTest {};

TEST_F(Injection, TheNthCallOfAServiceFails) {
    void *a = nullptr, *b = nullptr, *c = nullptr;
    // The failure hits one call and is then used up: the second allocation is refused, the third
    // succeeds. The refused one still counts, which gives 3 calls, and it leaves nothing to free
    // in b.
    fw().calls().fail("AllocatePool", 2, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(boot_services()->AllocatePool(EfiLoaderData, 8, &a), EFI_SUCCESS);
    EXPECT_EQ(boot_services()->AllocatePool(EfiLoaderData, 8, &b), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(boot_services()->AllocatePool(EfiLoaderData, 8, &c), EFI_SUCCESS);
    EXPECT_EQ(fw().calls().count("AllocatePool"), 3u);
    ASSERT_EQ(fw().calls().injected().size(), 1u);
    EXPECT_EQ(fw().calls().injected()[0].nth, 2u);
    boot_services()->FreePool(a);
    boot_services()->FreePool(c);
}

TEST_F(Injection, ProtocolMembersAndTheNthCallOfAnyServiceFail) {
    make_volume(fw());
    std::string text;
    // Protocol members are named by protocol and member. The failure is spent in the first run, so
    // the same flow succeeds right after it.
    fw().calls().fail("File.Read", 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(read_config(system_table(), volume_of(fw()), &text), EFI_DEVICE_ERROR);
    EXPECT_EQ(read_config(system_table(), volume_of(fw()), &text), EFI_SUCCESS);
    EXPECT_EQ(text, "title korvane");
    // HandleProtocol, OpenVolume, Open: the third failable call is the Open.
    fw().calls().fail_nth_call(3, EFI_NOT_FOUND);
    // The position counts from the moment of arming: two full runs came before, and the third call
    // of this one is still what fails.
    EXPECT_EQ(read_config(system_table(), volume_of(fw()), &text), EFI_NOT_FOUND);
    EXPECT_EQ(fw().calls().injected().back().service, "File.Open");
}

TEST_F(Injection, AnArmedFailureThatNeverComesIsReported) {
    // The misspelt name is deliberate. It matches no service, so the failure stays armed, which
    // would otherwise make a test pass without testing its error path.
    fw().calls().fail("AllocatePoool", 1, EFI_OUT_OF_RESOURCES);
    Findings f = fw().findings();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].kind, FindingKind::MissedInjection);
    // Disarms the unused failure, so that it is not reported again when the fixture finishes.
    fw().calls().clear_injections();
}

TEST(Sweep, EveryFailurePointReturnsItsStatusAndLeavesNothingBehind) {
    std::vector<std::string> seen;
    auto points = sweep_failures(make_volume, [&](FakeFirmware& fw, const SweepPoint* point) {
        std::string text;
        EFI_STATUS err = read_config(fw.system_table(), volume_of(fw), &text);
        // The flow first runs without a point, to learn which calls can fail, and has to succeed.
        // After that it runs once per point, with that one call failing.
        if (!point) {
            EXPECT_EQ(err, EFI_SUCCESS);
            return;
        }
        seen.push_back(point->service);
        // The injected status has to come out unchanged, which shows that cleanup did not
        // overwrite it.
        EXPECT_EQ(err, point->status);
    });
    std::vector<std::string> want = {"HandleProtocol", "FileSystem.OpenVolume", "File.Open", "AllocatePool",
                                     "File.Read"};
    EXPECT_EQ(seen, want);
    ASSERT_EQ(points.size(), want.size());
    // Without an option that sets it, the status depends on the service; for a file read it is a
    // device error.
    EXPECT_EQ(points[4].status, EFI_DEVICE_ERROR);
}

TEST(Sweep, FindsTheLeakOfOneFailurePath) {
    auto flow = [](FakeFirmware& fw, const SweepPoint*) {
        std::string text;
        // The status is ignored on purpose: the sweep itself looks for what is left behind after
        // each run.
        read_config(fw.system_table(), volume_of(fw), &text, true);
    };
    // The macro wants exactly one failure, so this also proves that the other four points leave
    // nothing behind.
    EXPECT_NONFATAL_FAILURE(sweep_failures(make_volume, flow), "File.Read call #1 (\\loader\\entry.conf) from fake_firmware::read_config returns EFI_DEVICE_ERROR");
}

// Two buffers of different sizes; `leak_on_second_failure` drops the first when the second
// cannot be had.
void two_buffers(FakeFirmware& fw, bool leak_on_second_failure) {
    EFI_BOOT_SERVICES* bs = fw.system_table()->BootServices;
    void* small = nullptr;
    // If the first allocation is refused there is nothing to release, so this path is clean with
    // either flag.
    if (bs->AllocatePool(EfiLoaderData, 64, &small) != EFI_SUCCESS)
        return;
    EFI_PHYSICAL_ADDRESS pages = 0;
    // Two pages are 8192 bytes, well above the 64 of the pool buffer. The gap lets a limit refuse
    // this request and grant the first.
    if (bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &pages) != EFI_SUCCESS) {
        if (!leak_on_second_failure)
            bs->FreePool(small);
        return;
    }
    bs->FreePages(pages, 2);
    bs->FreePool(small);
}

TEST(AllocationSweep, OneRunPerSizeFindsTheLeakOfTheLargerRefusal) {
    auto points = sweep_allocation_limits(nullptr, [](FakeFirmware& fw, const SweepPoint*) { two_buffers(fw, false); });
    // Each distinct size asked for becomes one limit, and requests of that size or more are
    // refused.
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].refuse_from, 64u);
    EXPECT_EQ(points[1].refuse_from, 8192u);
    EXPECT_EQ(points[1].describe(), "allocation limit 2: allocations of 8192 bytes or more return EFI_OUT_OF_RESOURCES");

    auto leaky = [](FakeFirmware& fw, const SweepPoint*) { two_buffers(fw, true); };
    // At limit 64 the first request already fails and nothing can leak. Only at 8192 is the small
    // buffer granted and the pages refused, so that is the run that reports the leak.
    EXPECT_NONFATAL_FAILURE(sweep_allocation_limits(nullptr, leaky), "allocations of 8192 bytes or more");
}

TEST(AllocationSweep, APointThatRefusedNothingIsReported) {
    // The swept runs ask for less than the counting run did: the limit never bites.
    auto flow = [](FakeFirmware& fw, const SweepPoint* point) {
        // The run without a point asks for 4096 bytes, which becomes the limit. The swept run asks
        // for 16, stays below it and succeeds, so it would have tested nothing.
        void* p = nullptr;
        ASSERT_EQ(fw.system_table()->BootServices->AllocatePool(EfiLoaderData, point ? 16 : 4096, &p), EFI_SUCCESS);
        fw.system_table()->BootServices->FreePool(p);
    };
    EXPECT_NONFATAL_FAILURE(sweep_allocation_limits(nullptr, flow), "no allocation was refused");
}

TEST(Sweep, AFilterLimitsThePoints) {
    SweepOptions options;
    // The dot matters: "File." leaves out FileSystem.OpenVolume, which would match the shorter
    // prefix "File".
    options.filter = [](const Service& s) { return std::string_view(s.name).starts_with("File."); };
    // Replaces the status chosen per service, so both points are expected to return the same
    // error.
    options.status = EFI_VOLUME_CORRUPTED;
    auto points = sweep_failures(
        make_volume,
        [](FakeFirmware& fw, const SweepPoint* point) {
            std::string text;
            EFI_STATUS err = read_config(fw.system_table(), volume_of(fw), &text);
            EXPECT_EQ(err, point ? EFI_VOLUME_CORRUPTED : EFI_SUCCESS);
        },
        options);
    EXPECT_EQ(points.size(), 2u);  // Open and Read; Close cannot fail
}

}  // namespace
}  // namespace fake_firmware
