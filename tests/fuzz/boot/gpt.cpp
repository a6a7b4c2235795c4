// The GPT of the disk the stub was loaded from, read to find its EFI system partition
// (src/boot/part-discovery.cpp): primary header, the backup it names, the medium's last
// block, each with its entry array, through BlockIo of any block size and alignment.
// Input: one control byte (bits 0-1: block size 512 << n; bit 2: the primary header's and
// its entry array's CRCs made right; bit 3: the same for the header at the alternate LBA
// the primary names; bits 4-6: the medium's IoAlign, one of 0, 1, 2, 8, 512, 4096, 8192,
// 3), then the disk's bytes from LBA 0, zero-padded to whole blocks (at least three).
// The stub lies on a partition of that disk (a hard-drive node the GPT need not hold);
// every partition the firmware's own GPT reading finds carries a file system.
#include <string.h>

#include <vector>

#include "boot/efi-globals.h"
#include "boot/part-discovery.h"
#include "efi/guids.h"
#include "fake_firmware/block_io.h"
#include "fake_firmware/device_path.h"
#include "fake_firmware/file_system.h"
#include "fake_firmware/protocols.h"
#include "fuzz_input.h"
#include "stub_firmware.h"

namespace {

using fake_firmware::DevicePath;

constexpr uint32_t IO_ALIGNS[8] = {0, 1, 2, 8, 512, 4096, 8192, 3};
constexpr EFI_GUID STUB_PARTITION = efi_guid("5d0c8b3e-7a41-4f2b-9c6e-1e2f3a4b5c6d");

uint32_t crc32(const uint8_t* p, size_t n)
{
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++)
            crc = crc >> 1 ^ (0xEDB88320 & -(crc & 1));
    }
    return ~crc;
}

template <class T> T get(const std::vector<uint8_t>& d, size_t at)
{
    T v{};
    if (at <= d.size() && sizeof v <= d.size() - at)
        memcpy(&v, d.data() + at, sizeof v);
    return v;
}

template <class T> void put(std::vector<uint8_t>& d, size_t at, T v)
{
    if (at <= d.size() && sizeof v <= d.size() - at)
        memcpy(d.data() + at, &v, sizeof v);
}

// Makes the CRCs of the header at lba and of the entry array it names right, where both
// lie on the disk; returns the header's alternate LBA.
uint64_t fix_crcs(std::vector<uint8_t>& disk, uint32_t block, uint64_t lba)
{
    if (lba >= disk.size() / block)
        return 0;
    size_t at = lba * block;
    uint64_t entries = get<uint64_t>(disk, at + 72);
    uint64_t array = uint64_t{get<uint32_t>(disk, at + 80)} * get<uint32_t>(disk, at + 84);
    if (entries < disk.size() / block && array <= disk.size() - entries * block)
        put(disk, at + 88, crc32(disk.data() + entries * block, array));
    uint32_t header_size = get<uint32_t>(disk, at + 12);
    if (header_size >= 20 && header_size <= block) {
        put<uint32_t>(disk, at + 16, 0);
        put(disk, at + 16, crc32(disk.data() + at, header_size));
    }
    return get<uint64_t>(disk, at + 32);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    uint8_t control = in.take<uint8_t>();
    uint32_t block = 512u << (control & 3);
    ByteView bytes = in.rest();
    size_t blocks = (bytes.size + block - 1) / block;
    if (blocks < 3)
        blocks = 3;
    std::vector<uint8_t> disk(blocks * block, 0);
    if (bytes.size)
        memcpy(disk.data(), bytes.data, bytes.size);
    uint64_t alternate = 0;
    if (control & 4)
        alternate = fix_crcs(disk, block, 1);
    if ((control & 8) && alternate)
        fix_crcs(disk, block, alternate);

    StubFirmware firmware;
    auto& fw = firmware.fw();
    fake_firmware::DiskOptions options;
    options.block_size = block;
    options.io_align = IO_ALIGNS[(control >> 4) & 7];
    DevicePath disk_path = DevicePath().pci(3, 0).sata(0);
    auto& installed = fw.module<fake_firmware::Disks>().add(disk, disk_path, options);
    for (auto& p : installed.partitions)
        fw.module<fake_firmware::FileSystems>().create_on(p.handle).add_file(u"\\marker", "esp");
    DevicePath stub_path = DevicePath(disk_path).hard_drive(7, 1, 1, STUB_PARTITION);
    EFI_HANDLE stub_device = fw.protocols().add_device_path(nullptr, stub_path);

    EFI_FILE_PROTOCOL* root = nullptr;
    EFI_STATUS err = partition_open(stub_device, &root);
    if (err == EFI_SUCCESS) {
        if (!root)
            fuzz_fail("success without a root directory");
        root->Close(root);
        // The volume opened is a partition of the disk whose entry is an EFI system partition.
        bool esp = false;
        for (auto& p : installed.partitions)
            esp |= p.entry.type == EFI_PART_TYPE_EFI_SYSTEM_PART_GUID;
        if (!esp)
            fuzz_fail("a volume opened although no partition is an EFI system partition");
    } else if (root) {
        fuzz_fail("a root directory given back with a failure");
    }
    return 0;
}
