/*
 * Serves firmware block reads and writes from a disk image held in memory. Adding a disk makes one
 * device over the whole image and, when a GPT is read from it, one more per usable partition, each
 * on its own handle with a device path and a block I/O protocol. A call through a protocol goes to
 * a static function, which finds the owning device, and that device checks the request, copies
 * bytes and records the outcome. The devices of a disk share one image, so a write through a
 * partition also shows in reads of the whole disk.
 */
#include "fake_firmware/block_io.h"

#include <string.h>

#include <stdexcept>

#include "efi/guids.h"

namespace fake_firmware {

namespace {

const Service kReset{"BlockIo.Reset", Category::Boot, true, EFI_DEVICE_ERROR};
const Service kReadBlocks{"BlockIo.ReadBlocks", Category::Boot, true, EFI_DEVICE_ERROR};
const Service kWriteBlocks{"BlockIo.WriteBlocks", Category::Boot, true, EFI_DEVICE_ERROR};
const Service kFlushBlocks{"BlockIo.FlushBlocks", Category::Boot, true, EFI_DEVICE_ERROR};

// Succeeds without looking at the device, so even with no media present; a flush then answers
// EFI_NO_MEDIA.
EFI_STATUS EFIAPI block_reset(EFI_BLOCK_IO_PROTOCOL*, BOOLEAN) {
    FAKE_FW_ENTER(kReset);
    return EFI_SUCCESS;
}
EFI_STATUS EFIAPI block_read(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID* Buffer) {
    FAKE_FW_ENTER(kReadBlocks);
    return BlockDevice::from(This).read(MediaId, Lba, BufferSize, Buffer);
}
EFI_STATUS EFIAPI block_write(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                              const VOID* Buffer) {
    FAKE_FW_ENTER(kWriteBlocks);
    return BlockDevice::from(This).write(MediaId, Lba, BufferSize, Buffer);
}
EFI_STATUS EFIAPI block_flush(EFI_BLOCK_IO_PROTOCOL* This) {
    FAKE_FW_ENTER(kFlushBlocks);
    return BlockDevice::from(This).media().MediaPresent ? EFI_SUCCESS : EFI_NO_MEDIA;
}

}  // namespace

BlockDevice::BlockDevice(std::shared_ptr<std::vector<uint8_t>> image, UINT64 first, UINT64 count, bool partition,
                         const DiskOptions& options)
    : image_(std::move(image)), first_(first) {
    // The protocol hands out pointers into this object (owner and media_), so the object must stay
    // at one address while the protocol is in use.
    self_.owner = this;
    media_ = EFI_BLOCK_IO_MEDIA{};
    media_.MediaId = options.media_id;
    media_.RemovableMedia = options.removable;
    media_.MediaPresent = options.present;
    media_.LogicalPartition = partition;
    media_.ReadOnly = options.read_only;
    media_.BlockSize = options.block_size;
    media_.IoAlign = options.io_align;
    // LastBlock is inclusive, so count must be at least 1; 0 would wrap to the largest block
    // number.
    media_.LastBlock = count - 1;
    media_.LogicalBlocksPerPhysicalBlock = 1;
    self_.protocol = EFI_BLOCK_IO_PROTOCOL{EFI_BLOCK_IO_PROTOCOL_REVISION3, &media_, block_reset, block_read,
                                           block_write, block_flush};
}

BlockDevice& BlockDevice::from(EFI_BLOCK_IO_PROTOCOL* protocol) {
    // The cast holds only while protocol is the first member of Self.
    return *reinterpret_cast<Self*>(protocol)->owner;
}

EFI_STATUS BlockDevice::check(UINT32 media_id, EFI_LBA lba, UINTN size, const VOID* buffer) const {
    if (!media_.MediaPresent)
        return EFI_NO_MEDIA;
    if (media_id != media_.MediaId)
        return EFI_MEDIA_CHANGED;
    if (!buffer)
        return EFI_INVALID_PARAMETER;
    if (size % media_.BlockSize)
        return EFI_BAD_BUFFER_SIZE;
    UINT64 blocks = size / media_.BlockSize;
    // Subtracting instead of adding lba and blocks keeps a huge lba from wrapping past the test.
    // With LastBlock 99 and lba 98, two blocks pass (1 > 1 is false) and three fail (2 > 1).
    if (lba > media_.LastBlock || (blocks && blocks - 1 > media_.LastBlock - lba))
        return EFI_INVALID_PARAMETER;
    if (media_.IoAlign > 1 && reinterpret_cast<uintptr_t>(buffer) % media_.IoAlign)
        return EFI_INVALID_PARAMETER;
    return EFI_SUCCESS;
}

EFI_STATUS BlockDevice::read(UINT32 media_id, EFI_LBA lba, UINTN size, VOID* buffer) {
    // An empty read skips every check, so it succeeds even with no media or a null buffer, and is
    // still recorded.
    EFI_STATUS err = size == 0 ? EFI_SUCCESS : check(media_id, lba, size, buffer);
    // lba counts from the device's own start: with first_ 2048, lba 1 and 512-byte blocks, the
    // copy begins at byte 2049 * 512 = 1049088.
    if (err == EFI_SUCCESS && size)
        memcpy(buffer, image_->data() + (first_ + lba) * media_.BlockSize, size);
    accesses_.push_back(BlockAccess{false, media_id, lba, size, err});
    return err;
}

EFI_STATUS BlockDevice::write(UINT32 media_id, EFI_LBA lba, UINTN size, const VOID* buffer) {
    // Read-only wins over the other answers, so even an empty write is refused.
    EFI_STATUS err = media_.ReadOnly ? EFI_WRITE_PROTECTED : size == 0 ? EFI_SUCCESS : check(media_id, lba, size, buffer);
    if (err == EFI_SUCCESS && size)
        memcpy(image_->data() + (first_ + lba) * media_.BlockSize, buffer, size);
    accesses_.push_back(BlockAccess{true, media_id, lba, size, err});
    return err;
}

InstalledDisk& Disks::add(std::vector<uint8_t> image, const DevicePath& path, const DiskOptions& options) {
    // Rejecting an empty image also keeps the block count below from being 0.
    if (image.empty() || image.size() % options.block_size)
        throw std::invalid_argument("disk image must be a whole number of blocks");
    auto disk = std::make_unique<InstalledDisk>();
    disk->image = std::make_shared<std::vector<uint8_t>>(std::move(image));
    disk->path = path;
    UINT64 blocks = disk->image->size() / options.block_size;
    devices_.push_back(std::make_unique<BlockDevice>(disk->image, 0, blocks, false, options));
    disk->device = devices_.back().get();
    disk->handle = fw_.protocols().add_device_path(nullptr, path);
    fw_.protocols().add(disk->handle, EFI_BLOCK_IO_PROTOCOL_GUID, disk->device->protocol());
    if (auto parts = read_gpt(*disk->image, options.block_size)) {
        for (const auto& p : *parts) {
            // Both ends are inclusive. Skipping reversed or overlong entries keeps the count at 1
            // or more and partition access inside the image.
            if (p.last_lba < p.first_lba || p.last_lba >= blocks)
                continue;
            InstalledDisk::Partition part{p, nullptr, path, nullptr};
            part.path.hard_drive(p.number, p.first_lba, p.last_lba - p.first_lba + 1, p.unique);
            devices_.push_back(
                std::make_unique<BlockDevice>(disk->image, p.first_lba, p.last_lba - p.first_lba + 1, true, options));
            part.device = devices_.back().get();
            part.handle = fw_.protocols().add_device_path(nullptr, part.path);
            fw_.protocols().add(part.handle, EFI_BLOCK_IO_PROTOCOL_GUID, part.device->protocol());
            disk->partitions.push_back(std::move(part));
        }
    }
    disks_.push_back(std::move(disk));
    return *disks_.back();
}

}  // namespace fake_firmware
