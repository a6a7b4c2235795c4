#include "boot/part-discovery.h"

#include "boot/assert.h"
#include "boot/device-path-util.h"
#include "boot/efi-globals.h"
#include "boot/ownership.h"
#include "boot/util.h"
#include "efi/guids.h"
#include "efi/protocols/block_io.h"
#include "efi/protocols/device_path.h"
#include "korvane/byte_view.h"

namespace {

constexpr uint64_t GPT_SIGNATURE = 0x5452415020494645;  // "EFI PART"
constexpr uint32_t GPT_REVISION = 0x00010000;
constexpr uint32_t GPT_HEADER_SIZE_MIN = 92;
constexpr uint32_t GPT_HEADER_SIZE_MAX = 512;
constexpr uint32_t GPT_ENTRY_SIZE_MIN = 128;
constexpr uint32_t GPT_ENTRY_SIZE_MAX = 4096;
constexpr uint32_t GPT_ENTRIES_MAX = 1024;
constexpr size_t GPT_ENTRY_ARRAY_MAX = 1024 * 1024;

// Header fields, by offset.
constexpr size_t GPT_REVISION_AT = 8, GPT_HEADER_SIZE_AT = 12, GPT_HEADER_CRC_AT = 16, GPT_MY_LBA_AT = 24,
                 GPT_ALTERNATE_LBA_AT = 32, GPT_ENTRY_LBA_AT = 72, GPT_ENTRY_COUNT_AT = 80, GPT_ENTRY_SIZE_AT = 84,
                 GPT_ENTRY_CRC_AT = 88;
// Entry fields, by offset.
constexpr size_t GPT_ENTRY_TYPE_AT = 0, GPT_ENTRY_UNIQUE_AT = 16, GPT_ENTRY_FIRST_LBA_AT = 32,
                 GPT_ENTRY_LAST_LBA_AT = 40;

struct gpt_header {
    uint64_t entry_lba;
    uint32_t entry_count;
    uint32_t entry_size;
    uint32_t entry_crc;
};

// Whole blocks of a medium in firmware pages, starting at its IoAlign.
struct BlockBuffer {
    Pages pages;
    uint8_t* data = nullptr;
    size_t size = 0;
};

// What one GPT header leads to.
enum class gpt_result { found, try_next, stop };

uint32_t crc32_of(const void* data, size_t size, bool* ok)
{
    uint32_t crc = 0;
    *ok = BS->CalculateCrc32(data, size, &crc) == EFI_SUCCESS;
    return crc;
}

enum class read_result { ok, read_failed, no_buffer };

// Reads bytes, rounded up to whole blocks, from lba. No buffer for it ends the search; a
// failed read only this header.
read_result read_blocks(EFI_BLOCK_IO_PROTOCOL* io, EFI_LBA lba, size_t bytes, BlockBuffer* ret)
{
    const EFI_BLOCK_IO_MEDIA* media = io->Media;
    size_t block = media->BlockSize;
    // IoAlign 0 and 1 ask for no alignment; pages are aligned to 4 KiB anyway.
    size_t alignment = media->IoAlign > EFI_PAGE_SIZE ? media->IoAlign : EFI_PAGE_SIZE;
    if (!ISPOWEROF2(alignment))
        return read_result::no_buffer;

    // Pages from a page-aligned start: room for the blocks after the first aligned address.
    size_t rounded, with_slack;
    if (add_overflows(bytes, block - 1, &rounded))
        return read_result::no_buffer;
    rounded -= rounded % block;
    if (add_overflows(rounded, alignment - 1, &with_slack))
        return read_result::no_buffer;
    size_t n_pages = with_slack / EFI_PAGE_SIZE;

    EFI_PHYSICAL_ADDRESS addr = UINT64_MAX;
    if (BS->AllocatePages(AllocateMaxAddress, EfiLoaderData, n_pages, &addr) != EFI_SUCCESS)
        return read_result::no_buffer;
    ret->pages = Pages(addr, n_pages);
    ret->data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(align_up(addr, alignment)));
    ret->size = rounded;
    return io->ReadBlocks(io, media->MediaId, lba, rounded, ret->data) == EFI_SUCCESS ? read_result::ok
                                                                                      : read_result::read_failed;
}

// The header in the block read from lba, checked field by field and by its CRC.
bool verify_gpt(uint8_t* block, size_t block_size, EFI_LBA lba, gpt_header* ret)
{
    ByteView v(block, block_size);
    uint64_t signature = 0, my_lba = 0;
    uint32_t revision = 0, header_size = 0, header_crc = 0;
    if (!v.read(0, &signature) || signature != GPT_SIGNATURE || !v.read(GPT_REVISION_AT, &revision) ||
        revision != GPT_REVISION || !v.read(GPT_HEADER_SIZE_AT, &header_size) ||
        header_size < GPT_HEADER_SIZE_MIN || header_size > GPT_HEADER_SIZE_MAX || !v.has(0, header_size))
        return false;

    // The CRC covers the header with its own field read as zero.
    v.read(GPT_HEADER_CRC_AT, &header_crc);
    mem_fill(block + GPT_HEADER_CRC_AT, 0, sizeof header_crc);
    bool ok;
    uint32_t crc = crc32_of(block, header_size, &ok);
    mem_copy(block + GPT_HEADER_CRC_AT, &header_crc, sizeof header_crc);
    if (!ok || crc != header_crc)
        return false;

    gpt_header h;
    v.read(GPT_MY_LBA_AT, &my_lba);
    v.read(GPT_ENTRY_LBA_AT, &h.entry_lba);
    v.read(GPT_ENTRY_COUNT_AT, &h.entry_count);
    v.read(GPT_ENTRY_SIZE_AT, &h.entry_size);
    v.read(GPT_ENTRY_CRC_AT, &h.entry_crc);
    if (my_lba != lba)
        return false;
    // 128 × 2^n bytes per entry, up to a page; the whole array at most 1 MiB.
    if (h.entry_size < GPT_ENTRY_SIZE_MIN || h.entry_size > GPT_ENTRY_SIZE_MAX || !ISPOWEROF2(h.entry_size))
        return false;
    if (h.entry_count < 1 || h.entry_count > GPT_ENTRIES_MAX ||
        size_t{h.entry_count} * h.entry_size > GPT_ENTRY_ARRAY_MAX)
        return false;
    *ret = h;
    return true;
}

// The first EFI system partition of the array, as a hard-drive node.
bool find_esp(ByteView entries, const gpt_header& h, HARDDRIVE_DEVICE_PATH* ret)
{
    for (uint32_t i = 0; i < h.entry_count; i++) {
        ByteView entry = entries.sub(size_t{i} * h.entry_size, h.entry_size);
        EFI_GUID type, unique;
        uint64_t first = 0, last = 0;
        if (!entry.data || !entry.read(GPT_ENTRY_FIRST_LBA_AT, &first) || !entry.read(GPT_ENTRY_LAST_LBA_AT, &last))
            return false;
        mem_copy(&type, entry.data + GPT_ENTRY_TYPE_AT, sizeof type);
        mem_copy(&unique, entry.data + GPT_ENTRY_UNIQUE_AT, sizeof unique);
        if (!(type == EFI_PART_TYPE_EFI_SYSTEM_PART_GUID) || last < first)
            continue;

        HARDDRIVE_DEVICE_PATH node = {};
        node.Header = {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, {sizeof node, 0}};
        node.PartitionNumber = i + 1;
        node.PartitionStart = first;
        node.PartitionSize = last - first + 1;
        mem_copy(node.Signature, &unique, sizeof node.Signature);
        node.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
        node.SignatureType = SIGNATURE_TYPE_GUID;
        *ret = node;
        return true;
    }
    return false;
}

gpt_result try_gpt(EFI_BLOCK_IO_PROTOCOL* io, EFI_LBA lba, uint64_t* ret_alternate, HARDDRIVE_DEVICE_PATH* ret)
{
    BlockBuffer header;
    read_result read = read_blocks(io, lba, io->Media->BlockSize, &header);
    if (read != read_result::ok)
        return read == read_result::no_buffer ? gpt_result::stop : gpt_result::try_next;
    if (ret_alternate)
        ByteView(header.data, header.size).read(GPT_ALTERNATE_LBA_AT, ret_alternate);

    gpt_header h;
    if (!verify_gpt(header.data, header.size, lba, &h))
        return gpt_result::stop;

    size_t array_size = size_t{h.entry_count} * h.entry_size;
    BlockBuffer entries;
    read = read_blocks(io, h.entry_lba, array_size, &entries);
    if (read != read_result::ok)
        return read == read_result::no_buffer ? gpt_result::stop : gpt_result::try_next;
    bool ok;
    if (crc32_of(entries.data, array_size, &ok) != h.entry_crc || !ok)
        return gpt_result::try_next;

    return find_esp(ByteView(entries.data, array_size), h, ret) ? gpt_result::found : gpt_result::stop;
}

// The primary header, then the backup it names, then the medium's last block.
bool find_esp_on_disk(EFI_BLOCK_IO_PROTOCOL* io, HARDDRIVE_DEVICE_PATH* ret)
{
    uint64_t alternate = 0;
    gpt_result r = try_gpt(io, 1, &alternate, ret);
    if (r == gpt_result::try_next && alternate != 0)
        r = try_gpt(io, alternate, nullptr, ret);
    if (r == gpt_result::try_next && io->Media->LastBlock != alternate)
        r = try_gpt(io, io->Media->LastBlock, nullptr, ret);
    return r == gpt_result::found;
}

// The handle whose device path is exactly `path` and that offers the protocol; a handle
// that only lies on the way to it does not count.
EFI_STATUS locate_exact(const EFI_GUID& protocol, const EFI_DEVICE_PATH_PROTOCOL* path, EFI_HANDLE* ret)
{
    const EFI_DEVICE_PATH_PROTOCOL* remaining = path;
    EFI_STATUS err = BS->LocateDevicePath(&protocol, &remaining, ret);
    if (err != EFI_SUCCESS)
        return err;
    return remaining && device_path_is_end(remaining) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// The last hard-drive node of the path, or NULL.
const EFI_DEVICE_PATH_PROTOCOL* last_hard_drive_node(const EFI_DEVICE_PATH_PROTOCOL* path)
{
    const EFI_DEVICE_PATH_PROTOCOL* found = nullptr;
    for (const EFI_DEVICE_PATH_PROTOCOL* node = path; !device_path_is_end(node); node = device_path_next_node(node)) {
        if (device_path_node_length(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL))
            return nullptr;
        if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_HARDDRIVE_DP)
            found = node;
    }
    return found;
}

}  // namespace

EFI_STATUS partition_open(EFI_HANDLE device, EFI_FILE_PROTOCOL** ret_root)
{
    ASSERT(ret_root);

    EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
    EFI_STATUS err = BS->HandleProtocol(device, &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<void**>(&path));
    if (err != EFI_SUCCESS)
        return err;
    if (!path)
        return EFI_NOT_FOUND;
    const EFI_DEVICE_PATH_PROTOCOL* partition_node = last_hard_drive_node(path);
    if (!partition_node)
        return EFI_NOT_FOUND;

    // The whole disk: the path up to the partition's node.
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> disk_path(device_path_replace_node(path, partition_node, nullptr));
    EFI_HANDLE disk;
    err = locate_exact(EFI_BLOCK_IO_PROTOCOL_GUID, disk_path.get(), &disk);
    if (err != EFI_SUCCESS)
        return err;
    err = BS->ConnectController(disk, nullptr, nullptr, true);
    if (err != EFI_SUCCESS)
        return err;
    EFI_BLOCK_IO_PROTOCOL* io = nullptr;
    err = BS->HandleProtocol(disk, &EFI_BLOCK_IO_PROTOCOL_GUID, reinterpret_cast<void**>(&io));
    if (err != EFI_SUCCESS)
        return err;
    if (!io || !io->Media || io->Media->LogicalPartition || !io->Media->MediaPresent || io->Media->LastBlock <= 1 ||
        io->Media->BlockSize == 0)
        return EFI_NOT_FOUND;

    HARDDRIVE_DEVICE_PATH esp;
    if (!find_esp_on_disk(io, &esp))
        return EFI_NOT_FOUND;

    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> esp_path(
        device_path_replace_node(path, partition_node, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(&esp)));
    EFI_HANDLE partition;
    err = locate_exact(EFI_BLOCK_IO_PROTOCOL_GUID, esp_path.get(), &partition);
    if (err != EFI_SUCCESS)
        return err;
    return open_volume(partition, ret_root);
}
