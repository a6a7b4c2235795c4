#pragma once
// GPT disk images for tests: protective MBR, primary and backup headers with correct
// CRCs, and the partition entry arrays.

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "efi/types.h"

namespace fake_firmware {

struct GptPartition {
    EFI_GUID type;
    EFI_GUID unique;
    UINT64 first_lba;
    UINT64 last_lba;       // inclusive
    std::u16string name;
    UINT64 attributes = 0;
    UINT32 number = 0;     // 1-based entry index, filled in by read_gpt
};

class GptBuilder {
public:
    GptBuilder(UINT32 block_size, UINT64 blocks);
    GptBuilder& disk_guid(const EFI_GUID& guid);
    // A partition at a chosen place.
    GptBuilder& add(const GptPartition& partition);
    // A partition of `size_blocks` placed after the previous one, aligned to 1 MiB.
    GptBuilder& add(const EFI_GUID& type, const EFI_GUID& unique, UINT64 size_blocks, std::u16string name = u"");
    std::vector<uint8_t> build() const;

    static constexpr UINT32 kEntries = 128;
    static constexpr UINT32 kEntrySize = 128;

private:
    UINT32 block_size_;
    UINT64 blocks_;
    EFI_GUID disk_guid_;
    std::vector<GptPartition> partitions_;
};

// Offsets of the GPT header fields, for tests that corrupt or read them.
namespace gpt_header {
inline constexpr size_t kSignature = 0, kRevision = 8, kHeaderSize = 12, kHeaderCrc = 16, kMyLba = 24,
                        kAlternateLba = 32, kFirstUsable = 40, kLastUsable = 48, kDiskGuid = 56, kEntryLba = 72,
                        kEntryCount = 80, kEntrySize = 84, kEntryCrc = 88, kSize = 92;
}

// The partitions of the primary (else backup) GPT in a disk image; none when neither
// header is valid. Every read is bounded.
std::optional<std::vector<GptPartition>> read_gpt(const std::vector<uint8_t>& image, UINT32 block_size);

}  // namespace fake_firmware
