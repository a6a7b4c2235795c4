// GPT disks through EFI_BLOCK_IO_PROTOCOL, checked with an independent CRC (zlib).

#include <gtest/gtest.h>
#include <zlib.h>

#include <string.h>

#include "efi/guids.h"
#include "fake_firmware/block_io.h"
#include "fake_firmware/fixture.h"

namespace fake_firmware {
namespace {

// Builds a two-partition GPT image, registers it as a fake disk and reads it back through the
// block I/O protocol, as boot code would. The parameterised test first checks the raw disk (MBR,
// both GPT headers, entry arrays), then the partition device laid over the same bytes. A second
// test feeds one small blank disk good and bad requests and compares the status codes. The media
// ID given in DiskOptions has to be repeated in each read and write, or the call is refused.
constexpr EFI_GUID kEsp = efi_guid("0e5f0e3a-5a4b-4c7d-8e9f-a0b1c2d3e4f5");
constexpr EFI_GUID kRoot = efi_guid("4f68bce3-e8cd-4db1-96e7-fbcaf984b709");
constexpr EFI_GUID kRootUnique = efi_guid("9b2ad8b0-6c3e-4f5a-8d1c-2e3f4a5b6c7d");

// Copies the value out rather than casting the pointer, since a field offset need not suit the
// alignment of T. The bytes are taken in host order, which matches the little-endian GPT layout on
// a little-endian host.
template <class T>
T field(const uint8_t* p, size_t o) {
    T v;
    memcpy(&v, p + o, sizeof(T));
    return v;
}

uint32_t zcrc(const uint8_t* p, size_t n) {
    return static_cast<uint32_t>(::crc32(0L, p, static_cast<uInt>(n)));
}

class Disk : public FakeFirmwareTest, public ::testing::WithParamInterface<UINT32> {};

TEST_P(Disk, GptIsReadableAndConsistentThroughBlockIo) {
    UINT32 bs = GetParam();
    // 64 MiB in blocks: 131072 at 512 bytes, 16384 at 4096. Partition sizes below are converted
    // the same way, so both runs describe the same byte layout.
    UINT64 blocks = (64ull << 20) / bs;
    auto image = GptBuilder(bs, blocks)
                     .add(EFI_PART_TYPE_EFI_SYSTEM_PART_GUID, kEsp, (16 << 20) / bs, u"ESP")
                     .add(kRoot, kRootUnique, (8 << 20) / bs, u"root")
                     .build();
    DevicePath path = DevicePath().acpi().pci(4, 0).nvme(1);
    // The options are block size, buffer alignment and media ID. The 7 comes back as the second
    // argument of the ReadBlocks calls below.
    InstalledDisk& disk = fw().module<Disks>().add(image, path, DiskOptions{bs, bs, 7});
    ASSERT_EQ(disk.partitions.size(), 2u);

    EFI_BLOCK_IO_PROTOCOL* io = nullptr;
    ASSERT_EQ(boot_services()->HandleProtocol(disk.handle, &EFI_BLOCK_IO_PROTOCOL_GUID, reinterpret_cast<void**>(&io)),
              EFI_SUCCESS);
    EXPECT_EQ(io->Media->BlockSize, bs);
    // LastBlock is an inclusive index, hence one less than the count: 131071 for 512-byte blocks.
    EXPECT_EQ(io->Media->LastBlock, blocks - 1);
    EXPECT_FALSE(io->Media->LogicalPartition);

    EFI_PHYSICAL_ADDRESS buf = 0;
    // Pages are 4 KiB aligned, which meets the alignment asked for in both runs. Eight pages give
    // 32768 bytes, and the entry array read further down has to fit in them.
    ASSERT_EQ(boot_services()->AllocatePages(AllocateAnyPages, EfiLoaderData, 8, &buf), EFI_SUCCESS);
    auto* b = reinterpret_cast<uint8_t*>(buf);
    // Protective MBR.
    ASSERT_EQ(io->ReadBlocks(io, 7, 0, bs, b), EFI_SUCCESS);
    EXPECT_EQ(b[446 + 4], 0xEE);
    // The signature bytes are 0x55 then 0xAA, which read as 0xAA55 in little-endian order.
    EXPECT_EQ(field<uint16_t>(b, 510), 0xAA55);
    // Both headers and their entry arrays carry valid CRCs and point at each other.
    for (UINT64 lba : {UINT64{1}, blocks - 1}) {
        SCOPED_TRACE(lba);
        ASSERT_EQ(io->ReadBlocks(io, 7, lba, bs, b), EFI_SUCCESS);
        ASSERT_EQ(memcmp(b, "EFI PART", 8), 0);
        // The stored CRC has to be picked up before its field is cleared: a GPT header is summed
        // with that field set to zero.
        uint32_t size = field<uint32_t>(b, 12), crc = field<uint32_t>(b, 16);
        memset(b + 16, 0, 4);
        EXPECT_EQ(zcrc(b, size), crc);
        EXPECT_EQ(field<uint64_t>(b, 24), lba);
        // Each header names the other as its alternate: block 1 points at the last block, and the
        // last block at 1.
        EXPECT_EQ(field<uint64_t>(b, 32), lba == 1 ? blocks - 1 : 1);
        // These fields are taken out now because the entry array is read into the same buffer and
        // overwrites the header.
        uint64_t entries = field<uint64_t>(b, 72);
        uint32_t count = field<uint32_t>(b, 80), esize = field<uint32_t>(b, 84), ecrc = field<uint32_t>(b, 88);
        std::vector<uint8_t> array(count * esize);
        ASSERT_EQ(io->ReadBlocks(io, 7, entries, array.size(), b), EFI_SUCCESS);
        memcpy(array.data(), b, array.size());
        EXPECT_EQ(zcrc(array.data(), array.size()), ecrc);
        EXPECT_EQ(memcmp(array.data(), &EFI_PART_TYPE_EFI_SYSTEM_PART_GUID, 16), 0);
        // An entry starts with its type GUID and has the unique GUID at offset 16, so esize + 16
        // is the unique GUID of the second partition.
        EXPECT_EQ(memcmp(array.data() + esize + 16, &kRootUnique, 16), 0);
    }
    // The partition devices see their own blocks, and their paths end in a GPT node.
    const auto& esp = disk.partitions[0];
    EFI_BLOCK_IO_PROTOCOL* pio = nullptr;
    ASSERT_EQ(boot_services()->HandleProtocol(esp.handle, &EFI_BLOCK_IO_PROTOCOL_GUID, reinterpret_cast<void**>(&pio)),
              EFI_SUCCESS);
    EXPECT_TRUE(pio->Media->LogicalPartition);
    EXPECT_EQ(pio->Media->LastBlock, (16ull << 20) / bs - 1);
    // Changes the image after the disk was added, so the read below proves two things: the device
    // works on the live bytes, and block 0 of the partition is translated to first_lba, 1 MiB into
    // the disk.
    memset(disk.image->data() + esp.entry.first_lba * bs, 0x42, bs);
    ASSERT_EQ(pio->ReadBlocks(pio, 7, 0, bs, b), EFI_SUCCESS);
    EXPECT_EQ(b[0], 0x42);
    // Start and length are printed in hex blocks. For 512 bytes, 0x800 blocks are 1 MiB and 0x8000
    // are 16 MiB; with 4096-byte blocks both numbers are eight times smaller.
    EXPECT_EQ(esp.path.text(), path.text() + "/HD(1,GPT,0e5f0e3a-5a4b-4c7d-8e9f-a0b1c2d3e4f5," +
                                   (bs == 512 ? "0x800,0x8000)" : "0x100,0x1000)"));
    boot_services()->FreePages(buf, 8);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, Disk, ::testing::Values(512u, 4096u));

TEST(BlockIo, ReadsAreCheckedLikeFirmware) {
    FakeFirmware fw;
    std::vector<uint8_t> image(512 * 64, 0);
    // 64 blocks of 512 bytes, so the last valid one is 63. A two-block read at 62 just fits, while
    // at 63 it runs over.
    InstalledDisk& disk = fw.module<Disks>().add(image, DevicePath().pci(1, 0), DiskOptions{512, 16, 3});
    EFI_BLOCK_IO_PROTOCOL* io = disk.device->protocol();
    // Aligned to the 16 bytes the disk demands, so that buf + 8 is certain to break the rule and
    // buf itself is not.
    alignas(16) uint8_t buf[2048];
    struct Case { UINT32 media; EFI_LBA lba; UINTN size; uint8_t* buffer; EFI_STATUS want; } cases[] = {
        {3, 0, 512, buf, EFI_SUCCESS},
        {3, 62, 1024, buf, EFI_SUCCESS},
        {3, 63, 1024, buf, EFI_INVALID_PARAMETER},  // past the last block
        {3, 64, 512, buf, EFI_INVALID_PARAMETER},
        {3, 0, 100, buf, EFI_BAD_BUFFER_SIZE},
        {3, 0, 512, buf + 8, EFI_INVALID_PARAMETER},  // IoAlign 16
        {4, 0, 512, buf, EFI_MEDIA_CHANGED},
        {3, 0, 512, nullptr, EFI_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lba);
        EXPECT_EQ(io->ReadBlocks(io, c.media, c.lba, c.size, c.buffer), c.want);
    }
    // Refused reads are recorded like successful ones. The count is taken before the writes below,
    // while there have been just the eight reads.
    EXPECT_EQ(disk.device->accesses().size(), std::size(cases));
    EXPECT_TRUE(disk.partitions.empty());  // no GPT on a blank disk
    EXPECT_EQ(io->WriteBlocks(io, 3, 1, 512, buf), EFI_SUCCESS);
    // Changes the live media record, so the same write that has just succeeded is now refused.
    disk.device->media().ReadOnly = 1;
    EXPECT_EQ(io->WriteBlocks(io, 3, 1, 512, buf), EFI_WRITE_PROTECTED);
}

}  // namespace
}  // namespace fake_firmware
