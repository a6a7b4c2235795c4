#include "extract.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include "build_constants.h"
#include "console.h"
#include "early_heap.h"
#include "memory_ops.h"

namespace {

constexpr uint32_t ELF_MAGIC = 0x464C457F;
constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t PF_X = 1;
constexpr uint64_t ELF_HEADER_SIZE = 64;
constexpr uint64_t PHDR_SIZE = 56;
// The field named by a relocation entry e lies at output + sext(e) - KERNEL_LINK_VIRT.
constexpr uint64_t RELOC_BIAS = 0 - KERNEL_LINK_VIRT;

constexpr char OUT_OF_MEMORY[] = "Out of memory while allocating zstd_dctx";
constexpr char NOT_ELF[] = "Kernel is not a valid ELF file";

template <class T> T load(uint64_t address)
{
    T v;
    __builtin_memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
    return v;
}

template <class T> void store(uint64_t address, T v)
{
    __builtin_memcpy(reinterpret_cast<void*>(address), &v, sizeof v);
}

bool range_fits(uint64_t offset, uint64_t length, uint64_t size)
{
    return offset <= size && length <= size - offset;
}

// One frame, decoded in one call straight into the output. Returns the
// decompressed length, or 0 after reporting the failure.
uint64_t decompress(const payload_view& payload, uint64_t output, unpack_error_fn error)
{
    if (!early_heap.start)
        early_heap_init();
    // The decoder writes nothing behind the buffer the caller reserved.
    size_t capacity = payload.buffer_size;
    if (payload.unpacked_size && payload.unpacked_size < capacity)
        capacity = payload.unpacked_size;

    size_t workspace_size = ZSTD_estimateDCtxSize();
    uint64_t cursor_before = early_heap.cursor;
    void* workspace = early_alloc(static_cast<int32_t>(workspace_size));
    if (!workspace) {
        // Nothing was handed out: leave the heap as it was.
        early_heap.cursor = cursor_before;
        error(OUT_OF_MEMORY);
        return 0;
    }
    ZSTD_DCtx* dctx = ZSTD_initStaticDCtx(workspace, workspace_size);
    if (!dctx) {
        error(OUT_OF_MEMORY);
        early_release();
        return 0;
    }
    size_t frame = ZSTD_findFrameCompressedSize(payload.frame, payload.compressed_size);
    if (ZSTD_isError(frame)) {
        report_zstd_error(frame, error);
        early_release();
        return 0;
    }
    size_t n = ZSTD_decompressDCtx(dctx, reinterpret_cast<void*>(output), capacity, payload.frame, frame);
    if (ZSTD_isError(n)) {
        report_zstd_error(n, error);
        early_release();
        return 0;
    }
    // The relocation lists are read back from the end the build recorded:
    // a shorter result would leave them in bytes that were never written.
    if (n == 0 || (payload.unpacked_size && n != payload.unpacked_size)) {
        error("ZSTD-compressed data is corrupt");
        early_release();
        return 0;
    }
    early_release();
    return n;
}

// Moves the PT_LOAD segments to their places; returns the entry's offset.
// The first segment usually lands on the ELF header itself, so everything is
// taken from copies.
uint64_t place_segments(uint64_t output, uint64_t length, uint64_t buffer_size)
{
    if (length < ELF_HEADER_SIZE)
        fatal_error(NOT_ELF);
    uint8_t ehdr[ELF_HEADER_SIZE];
    __builtin_memcpy(ehdr, reinterpret_cast<const void*>(output), sizeof ehdr);
    if (load<uint32_t>(reinterpret_cast<uint64_t>(ehdr)) != ELF_MAGIC)
        fatal_error(NOT_ELF);
    uint64_t entry = load<uint64_t>(reinterpret_cast<uint64_t>(ehdr + 24));
    uint64_t phoff = load<uint64_t>(reinterpret_cast<uint64_t>(ehdr + 32));
    uint16_t phnum = load<uint16_t>(reinterpret_cast<uint64_t>(ehdr + 56));

    uint64_t table_size = phnum * PHDR_SIZE;
    auto* phdrs = static_cast<uint8_t*>(early_alloc(static_cast<int32_t>(table_size)));
    if (!phdrs)
        fatal_error("Failed to allocate space for phdrs");
    if (!range_fits(phoff, table_size, length))
        fatal_error(NOT_ELF);
    __builtin_memcpy(phdrs, reinterpret_cast<const void*>(output + phoff), table_size);

    bool entry_in_code = false;
    for (uint16_t i = 0; i < phnum; i++) {
        uint64_t ph = reinterpret_cast<uint64_t>(phdrs + i * PHDR_SIZE);
        if (load<uint32_t>(ph) != PT_LOAD)
            continue;
        uint32_t flags = load<uint32_t>(ph + 4);
        uint64_t offset = load<uint64_t>(ph + 8);
        uint64_t paddr = load<uint64_t>(ph + 24);
        uint64_t filesz = load<uint64_t>(ph + 32);
        uint64_t align = load<uint64_t>(ph + 48);
        if (align & (KERNEL_ALIGN - 1))
            fatal_error("Alignment of LOAD segment isn't multiple of 2MB");
        // Segment bytes come from the payload and land inside the reserved buffer only.
        if (!range_fits(offset, filesz, length) || paddr < KERNEL_LINK_PHYS ||
            !range_fits(paddr - KERNEL_LINK_PHYS, filesz, buffer_size))
            fatal_error(NOT_ELF);
        OVLAN_LIBC(memmove)(reinterpret_cast<void*>(output + (paddr - KERNEL_LINK_PHYS)),
                            reinterpret_cast<const void*>(output + offset), filesz);
        // The jump goes only into code that was placed here.
        entry_in_code |= (flags & PF_X) && entry >= paddr && entry - paddr < filesz;
    }
    early_release();
    if (!entry_in_code)
        fatal_error("Kernel entry point lies outside its executable segments");
    return entry - KERNEL_LINK_PHYS;
}

// Walks one list downwards from cursor to its zero word; returns the position
// below that word. limit is the last offset at which a 4-byte field may start:
// every field must end where such a field ends.
template <class Field>
uint64_t apply_relocations(uint64_t cursor, uint64_t output, uint64_t limit, uint64_t delta, const char* outside)
{
    constexpr uint64_t widening = sizeof(Field) - sizeof(uint32_t);
    for (;; cursor -= 4) {
        if (cursor < output)
            fatal_error(NOT_ELF);
        int32_t entry = load<int32_t>(cursor);
        if (!entry)
            return cursor - 4;
        uint64_t location = output + static_cast<uint64_t>(static_cast<int64_t>(entry)) + RELOC_BIAS;
        if (location < output || limit < widening || location - output > limit - widening)
            fatal_error(outside);
        store<Field>(location, static_cast<Field>(load<Field>(location) + static_cast<Field>(delta)));
    }
}

}  // namespace

uint64_t kernel_buffer_size()
{
    uint64_t size = payload_unpacked_size > kernel_mem_size ? payload_unpacked_size : kernel_mem_size;
    return (size + KERNEL_ALIGN - 1) & ~(KERNEL_ALIGN - 1);
}

int report_zstd_error(size_t code, unpack_error_fn error)
{
    switch (ZSTD_getErrorCode(code)) {
    case ZSTD_error_memory_allocation:
        error("ZSTD decompressor ran out of memory");
        break;
    case ZSTD_error_prefix_unknown:
        error("Input is not in the ZSTD format (wrong magic bytes)");
        break;
    case ZSTD_error_corruption_detected:
    case ZSTD_error_checksum_wrong:
    case ZSTD_error_dstSize_tooSmall:
        error("ZSTD-compressed data is corrupt");
        break;
    default:
        error("ZSTD-compressed data is probably corrupt");
        break;
    }
    return -1;
}

uint64_t unpack_payload(const payload_view& payload, uint64_t output, uint64_t virt, unpack_error_fn error)
{
    uint64_t length = decompress(payload, output, error);
    if (!length)
        return UNPACK_FAILED;

    uint64_t entry = place_segments(output, length, payload.buffer_size);

    uint64_t delta = virt - KERNEL_LINK_PHYS;
    if (!delta)
        return entry;
    uint64_t cursor = output + length - 4;
    cursor = apply_relocations<uint32_t>(cursor, output, payload.reloc_limit, delta,
                                         "32-bit relocation outside of kernel!\n");
    apply_relocations<uint64_t>(cursor, output, payload.reloc_limit, delta, "64-bit relocation outside of kernel!\n");
    return entry;
}

uint64_t unpack_kernel(uint64_t output, uint64_t virt, unpack_error_fn error)
{
    payload_view payload{payload_start, payload_compressed_size, payload_unpacked_size, kernel_reloc_limit,
                         kernel_buffer_size()};
    return unpack_payload(payload, output, virt, error);
}
