#pragma once
// Block I/O over disk images held in memory: a whole-disk device and, for a GPT image, one
// logical-partition device per partition, each on its own handle with a device path, as
// firmware's partition driver makes them.

#include <stdint.h>

#include <memory>
#include <vector>

#include "efi/protocols/block_io.h"
#include "fake_firmware/device_path.h"
#include "fake_firmware/firmware.h"
#include "fake_firmware/gpt.h"

namespace fake_firmware {

struct DiskOptions {
    UINT32 block_size = 512;
    UINT32 io_align = 0;          // 0 or 1: no alignment needed
    UINT32 media_id = 1;
    bool read_only = false;
    bool removable = false;
    bool present = true;
};

struct BlockAccess {
    bool write;
    UINT32 media_id;
    EFI_LBA lba;
    UINTN size;
    EFI_STATUS status;
};

class BlockDevice {
public:
    // A device over blocks [first, first + count) of `image`.
    BlockDevice(std::shared_ptr<std::vector<uint8_t>> image, UINT64 first, UINT64 count, bool partition,
                const DiskOptions& options);
    EFI_BLOCK_IO_PROTOCOL* protocol() { return &self_.protocol; }
    EFI_BLOCK_IO_MEDIA& media() { return media_; }
    const std::vector<BlockAccess>& accesses() const { return accesses_; }

    EFI_STATUS read(UINT32 media_id, EFI_LBA lba, UINTN size, VOID* buffer);
    EFI_STATUS write(UINT32 media_id, EFI_LBA lba, UINTN size, const VOID* buffer);
    static BlockDevice& from(EFI_BLOCK_IO_PROTOCOL* protocol);

private:
    EFI_STATUS check(UINT32 media_id, EFI_LBA lba, UINTN size, const VOID* buffer) const;
    struct Self {
        EFI_BLOCK_IO_PROTOCOL protocol;
        BlockDevice* owner;
    };
    std::shared_ptr<std::vector<uint8_t>> image_;
    UINT64 first_;
    Self self_;
    EFI_BLOCK_IO_MEDIA media_;
    std::vector<BlockAccess> accesses_;
};

struct InstalledDisk {
    std::shared_ptr<std::vector<uint8_t>> image;   // the disk's bytes, shared by its devices
    EFI_HANDLE handle;
    DevicePath path;
    BlockDevice* device;
    struct Partition {
        GptPartition entry;
        EFI_HANDLE handle;
        DevicePath path;
        BlockDevice* device;
    };
    std::vector<Partition> partitions;
};

class Disks : public Module {
public:
    explicit Disks(FakeFirmware& fw) : Module(fw) {}
    // Installs `image` as a disk on a new handle with `path`; when the image holds a valid
    // GPT, each partition gets a handle with path + a hard-drive node.
    InstalledDisk& add(std::vector<uint8_t> image, const DevicePath& path, const DiskOptions& options = {});
    const std::vector<std::unique_ptr<InstalledDisk>>& all() const { return disks_; }

private:
    std::vector<std::unique_ptr<InstalledDisk>> disks_;
    std::vector<std::unique_ptr<BlockDevice>> devices_;
};

}  // namespace fake_firmware
