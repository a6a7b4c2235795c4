/*
 * Builds disk images with a protective MBR and both copies of a GUID partition table, and reads
 * partitions back from such images. GptBuilder only collects partitions until build checks their
 * bounds and lays out the blocks. read_gpt tries the primary header and then the one in the last
 * block, and accepts a table only if the header and entry checksums both match. Numbers are copied
 * in host byte order, which fits the format on little-endian machines.
 */
#include "fake_firmware/gpt.h"

#include <string.h>

#include <stdexcept>

#include "fake_firmware/hash.h"

namespace fake_firmware {

namespace {

// Copies bytes because offsets need not be aligned for T. The bounds are not checked, so the
// caller must keep offset + sizeof(T) within v.
template <class T>
void put(std::vector<uint8_t>& v, size_t offset, T value) {
    memcpy(v.data() + offset, &value, sizeof(T));
}

template <class T>
T get(const std::vector<uint8_t>& v, size_t offset) {
    T value{};
    // Comparing against the remaining size avoids an overflow in offset + sizeof(T). Out of range,
    // the result is zero.
    if (offset <= v.size() && sizeof(T) <= v.size() - offset)
        memcpy(&value, v.data() + offset, sizeof(T));
    return value;
}

}  // namespace

GptBuilder::GptBuilder(UINT32 block_size, UINT64 blocks)
    : block_size_(block_size), blocks_(blocks), disk_guid_(efi_guid("8a1c0d5e-7f3b-4c2a-9e61-5d4b3a291807")) {
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 1536 & 1535
    // is 1024 and is refused.
    if (block_size < 512 || (block_size & (block_size - 1)))
        throw std::invalid_argument("block size must be a power of two of at least 512");
    if (blocks < 128)
        throw std::invalid_argument("disk too small for a GPT");
}

GptBuilder& GptBuilder::disk_guid(const EFI_GUID& guid) {
    disk_guid_ = guid;
    return *this;
}

GptBuilder& GptBuilder::add(const GptPartition& partition) {
    if (partitions_.size() == kEntries)
        throw std::invalid_argument("too many partitions");
    partitions_.push_back(partition);
    return *this;
}

GptBuilder& GptBuilder::add(const EFI_GUID& type, const EFI_GUID& unique, UINT64 size_blocks, std::u16string name) {
    // One MiB in blocks: 2048 for 512-byte blocks and 256 for 4096-byte blocks. Blocks above one
    // MiB would give zero, hence the minimum of 1.
    UINT64 align = std::max<UINT64>(1, (1u << 20) / block_size_);
    UINT64 first = align;
    // Finds the first aligned block after the highest end so far, without filling gaps. With align
    // 2048, an end at 4095 gives 4096 and an end at 4096 gives 6144.
    for (const auto& p : partitions_)
        first = std::max(first, (p.last_lba + align) / align * align);
    // The last block is inclusive. A size of 0 puts it before the first, which build rejects.
    return add(GptPartition{type, unique, first, first + size_blocks - 1, std::move(name)});
}

// The layout is MBR in block 0, header in 1, entries from 2, then partitions, the second copy of
// the entries, and the backup header in the last block.
std::vector<uint8_t> GptBuilder::build() const {
    UINT64 entry_blocks = (kEntries * kEntrySize + block_size_ - 1) / block_size_;
    UINT64 last = blocks_ - 1;
    UINT64 first_usable = 2 + entry_blocks;
    // The backup entries start at last - entry_blocks, so the block before them is the last one a
    // partition may use.
    UINT64 last_usable = last - entry_blocks - 1;
    for (const auto& p : partitions_)
        if (p.first_lba < first_usable || p.last_lba > last_usable || p.last_lba < p.first_lba)
            throw std::invalid_argument("partition outside the usable blocks");

    std::vector<uint8_t> image(blocks_ * block_size_, 0);
    // Protective MBR.
    uint8_t* mbr = image.data();
    uint8_t entry[16] = {0x00, 0x00, 0x02, 0x00, 0xEE, 0xFF, 0xFF, 0xFF};
    // The MBR field has 32 bits, so larger disks are capped at 0xFFFFFFFF blocks.
    UINT32 start = 1, count = static_cast<UINT32>(std::min<UINT64>(blocks_ - 1, 0xFFFFFFFF));
    memcpy(entry + 8, &start, 4);
    memcpy(entry + 12, &count, 4);
    memcpy(mbr + 446, entry, 16);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;

    std::vector<uint8_t> entries(entry_blocks * block_size_, 0);
    for (size_t i = 0; i < partitions_.size(); i++) {
        const auto& p = partitions_[i];
        size_t o = i * kEntrySize;
        memcpy(entries.data() + o, &p.type, 16);
        memcpy(entries.data() + o + 16, &p.unique, 16);
        put(entries, o + 32, p.first_lba);
        put(entries, o + 40, p.last_lba);
        put(entries, o + 48, p.attributes);
        // The name field holds 36 UTF-16 units and longer names are cut. Shorter ones end in the
        // zeros already there; one of exactly 36 has no terminator.
        memcpy(entries.data() + o + 56, p.name.data(), std::min<size_t>(p.name.size(), 36) * 2);
    }
    // Covers all entry slots, used or not, but not the padding that fills the last block.
    UINT32 entries_crc = crc32(entries.data(), kEntries * kEntrySize);

    // The two headers differ in their own block, the other header's block and where their entries
    // start, so each needs its own checksum.
    auto header = [&](UINT64 my, UINT64 alternate, UINT64 entry_lba) {
        std::vector<uint8_t> h(block_size_, 0);
        memcpy(h.data(), "EFI PART", 8);
        put<UINT32>(h, gpt_header::kRevision, 0x00010000);
        put<UINT32>(h, gpt_header::kHeaderSize, gpt_header::kSize);
        put<UINT64>(h, gpt_header::kMyLba, my);
        put<UINT64>(h, gpt_header::kAlternateLba, alternate);
        put<UINT64>(h, gpt_header::kFirstUsable, first_usable);
        put<UINT64>(h, gpt_header::kLastUsable, last_usable);
        memcpy(h.data() + gpt_header::kDiskGuid, &disk_guid_, 16);
        put<UINT64>(h, gpt_header::kEntryLba, entry_lba);
        put<UINT32>(h, gpt_header::kEntryCount, kEntries);
        put<UINT32>(h, gpt_header::kEntrySize, kEntrySize);
        put<UINT32>(h, gpt_header::kEntryCrc, entries_crc);
        // Computed last, while its own field still holds the zero from the allocation.
        put<UINT32>(h, gpt_header::kHeaderCrc, crc32(h.data(), gpt_header::kSize));
        return h;
    };
    auto primary = header(1, last, 2);
    auto backup = header(last, 1, last - entry_blocks);
    memcpy(image.data() + block_size_, primary.data(), block_size_);
    memcpy(image.data() + 2 * block_size_, entries.data(), entries.size());
    memcpy(image.data() + (last - entry_blocks) * block_size_, entries.data(), entries.size());
    memcpy(image.data() + last * block_size_, backup.data(), block_size_);
    return image;
}

std::optional<std::vector<GptPartition>> read_gpt(const std::vector<uint8_t>& image, UINT32 block_size) {
    // Two whole blocks are the minimum for block 1 to exist; with exactly two, both candidates are
    // the same block.
    if (block_size == 0 || image.size() < 2 * static_cast<size_t>(block_size))
        return std::nullopt;
    UINT64 blocks = image.size() / block_size;
    for (UINT64 lba : {UINT64{1}, blocks - 1}) {
        size_t at = lba * block_size;
        if (memcmp(image.data() + at, "EFI PART", 8) != 0)
            continue;
        std::vector<uint8_t> h(image.begin() + at, image.begin() + at + block_size);
        UINT32 size = get<UINT32>(h, gpt_header::kHeaderSize);
        // Keeps the checksum range inside h and makes sure the fields read below are covered by
        // it.
        if (size < gpt_header::kSize || size > block_size)
            continue;
        UINT32 crc = get<UINT32>(h, gpt_header::kHeaderCrc);
        // The stored value is saved first and zeroed in the copy, so the image stays unchanged.
        put<UINT32>(h, gpt_header::kHeaderCrc, 0);
        // A header that names another block as its own is skipped, even if its checksum matches.
        if (crc32(h.data(), size) != crc || get<UINT64>(h, gpt_header::kMyLba) != lba)
            continue;
        UINT64 entry_lba = get<UINT64>(h, gpt_header::kEntryLba);
        UINT32 count = get<UINT32>(h, gpt_header::kEntryCount);
        UINT32 esize = get<UINT32>(h, gpt_header::kEntrySize);
        if (esize < 128 || esize % 8 || count > 4096 || entry_lba >= blocks)
            continue;
        // Widened first, because count times esize can exceed 32 bits.
        UINT64 bytes = static_cast<UINT64>(count) * esize;
        // The check that entry_lba is below blocks keeps this subtraction from wrapping.
        if (bytes > image.size() - entry_lba * block_size)
            continue;
        const uint8_t* e = image.data() + entry_lba * block_size;
        if (crc32(e, bytes) != get<UINT32>(h, gpt_header::kEntryCrc))
            continue;
        std::vector<GptPartition> out;
        std::vector<uint8_t> entries(e, e + bytes);
        for (UINT32 i = 0; i < count; i++) {
            GptPartition p{};
            memcpy(&p.type, e + i * esize, 16);
            // A zero type marks an unused slot. Numbers follow the slot, so with slots 0 and 2 in
            // use the partitions are 1 and 3.
            if (p.type == EFI_GUID{})
                continue;
            memcpy(&p.unique, e + i * esize + 16, 16);
            p.first_lba = get<UINT64>(entries, i * esize + 32);
            p.last_lba = get<UINT64>(entries, i * esize + 40);
            p.attributes = get<UINT64>(entries, i * esize + 48);
            p.number = i + 1;
            for (size_t k = 0; k < 36; k++) {
                char16_t c = get<char16_t>(entries, i * esize + 56 + 2 * k);
                if (!c)
                    break;
                p.name += c;
            }
            out.push_back(p);
        }
        // A valid table without partitions gives an empty vector, which differs from the nullopt
        // for no valid table.
        return out;
    }
    return std::nullopt;
}

}  // namespace fake_firmware
