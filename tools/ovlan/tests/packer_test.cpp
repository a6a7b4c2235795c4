// The payload packer on real kernel ELFs: the test kernel proper (absolute
// references of three kinds), a kernel with position-relative references
// only, variants of them that break a rule, and malformed files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <dirent.h>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "elf_file.h"
#include "kernel_payload.h"
#include "payload_object.h"
#include "test_files.h"
#include "zstd_frame.h"

using namespace ovlan;

namespace {

// Returns a vector of its own on each call, so a test may patch the bytes freely.
std::vector<uint8_t> test_kernel() { return load(TEST_KERNEL_ELF); }

// The kernel's relocations as readelf lists them, sorted into the lists the
// packer must build (relocation sections of loaded sections only).
RelocationLists readelf_lists(const std::string& elf)
{
    RelocationLists lists;
    std::string cmd = std::string(READELF) + " --relocs --wide " + elf;
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    char line[1024];
    // Remembers whether the rows being read belong to a section of interest. It starts false, so
    // anything printed before the first section title is ignored.
    bool loaded_section = false;
    while (p && fgets(line, sizeof line, p)) {
        std::string s(line);
        if (s.rfind("Relocation section '", 0) == 0) {
            // The title's fixed part is 20 characters long, up to and including the opening quote;
            // the name runs from there to the closing quote.
            std::string name = s.substr(20, s.find('\'', 20) - 20);
            // Debug sections are not loaded, so their relocations must not reach the lists. Other
            // section names count as loaded here.
            loaded_section = name.rfind(".rela.debug", 0) != 0;
            continue;
        }
        std::istringstream row(s);
        std::string offset, info, type;
        // The first three columns are offset, info and type. Blank lines lack them and the row of
        // column titles has no relocation type in third place, so both fall out here.
        if (!loaded_section || !(row >> offset >> info >> type) || type.rfind("R_X86_64_", 0) != 0)
            continue;
        // The lists keep the low 32 bits of an address: ffffffff81000010 becomes 0x81000010.
        uint32_t field = static_cast<uint32_t>(std::stoull(offset, nullptr, 16));
        // Types other than these three are dropped. The symbol is not looked at, so the comparison
        // holds only while the test kernel has no such relocation against an absolute symbol,
        // which the packer leaves out.
        if (type == "R_X86_64_64")
            lists.fields64.push_back(field);
        else if (type == "R_X86_64_32" || type == "R_X86_64_32S")
            lists.fields32.push_back(field);
    }
    if (p)
        pclose(p);
    // readelf prints section by section, while the packer's lists ascend over the whole kernel.
    std::sort(lists.fields64.begin(), lists.fields64.end());
    std::sort(lists.fields32.begin(), lists.fields32.end());
    return lists;
}

// Gives the symbol's value. A parse failure or an unknown name is recorded as a test failure and
// yields 0; the caller goes on, as a function that returns a value cannot use ASSERT.
uint64_t symbol(const std::vector<uint8_t>& elf, const char* name)
{
    std::string error;
    std::optional<elf::File> f = elf::File::parse(view_of(elf), &error);
    EXPECT_TRUE(f) << error;
    std::optional<uint64_t> v = f ? f->symbol_value(name) : std::nullopt;
    EXPECT_TRUE(v) << name;
    return v.value_or(0);
}

// Reads count little-endian 32-bit words, the first at byte offset from. With from 8 and count 2
// it reads the bytes 8 to 15.
std::vector<uint32_t> words(const std::vector<uint8_t>& b, size_t from, size_t count)
{
    std::vector<uint32_t> w;
    for (size_t i = 0; i < count; i++)
        w.push_back(get_le<uint32_t>(b, from + 4 * i));
    return w;
}

// Program header i of an ELF, for patching.
size_t phdr_at(const std::vector<uint8_t>& elf, size_t i)
{
    // Byte 32 of an ELF64 header holds e_phoff. The index is not compared with e_phnum, so callers
    // must pass an existing entry.
    return get_le<uint64_t>(elf, 32) + i * elf::phdr_size;
}

template <class T> void patch(std::vector<uint8_t>& b, size_t at, T v) { put_le<T>(b, at, v); }

} // namespace

// Compares the packer's lists with readelf's view of the same file, an independent reading, then
// checks the order of the words that unpacked_payload puts behind the ELF.
TEST(Packer, ListsHoldExactlyTheKernelsAbsoluteReferences)
{
    std::vector<uint8_t> elf = test_kernel();
    KernelPlan plan;
    std::string error;
    ASSERT_TRUE(plan_kernel(view_of(elf), &plan, &error)) << error;

    RelocationLists want = readelf_lists(TEST_KERNEL_ELF);
    EXPECT_EQ(plan.relocations.fields64, want.fields64);
    EXPECT_EQ(plan.relocations.fields32, want.fields32);
    // The deliberate references of entry.S are among them.
    uint64_t abs64 = symbol(elf, "reloc_probe_abs64");
    uint64_t abs32 = symbol(elf, "reloc_probe_abs32");
    uint64_t abs32s = symbol(elf, "reloc_probe_abs32s") + 3;  // movq $imm32, %rax: the immediate after 3 bytes
    // Searches for the low 32 bits, the form in which the lists hold an address.
    auto has = [](const std::vector<uint32_t>& l, uint64_t v) {
        return std::find(l.begin(), l.end(), static_cast<uint32_t>(v)) != l.end();
    };
    EXPECT_TRUE(has(plan.relocations.fields64, abs64));
    EXPECT_TRUE(has(plan.relocations.fields32, abs32));
    EXPECT_TRUE(has(plan.relocations.fields32, abs32s));

    // Read downwards from the end as the extraction does: the 32-bit list up
    // to its zero word, then the 64-bit list up to its zero word.
    std::vector<uint8_t> unpacked = unpacked_payload(plan);
    size_t n64 = plan.relocations.fields64.size(), n32 = plan.relocations.fields32.size();
    // Two zero words and one word per field follow the ELF: three 64-bit and five 32-bit fields
    // would add 4 * (2 + 3 + 5) = 40 bytes.
    ASSERT_EQ(unpacked.size(), plan.elf.size() + 4 * (2 + n64 + n32));
    EXPECT_TRUE(std::equal(plan.elf.begin(), plan.elf.end(), unpacked.begin()));
    // In this tail, word 0 is the zero before the 64-bit list, word 1 + n64 the zero before the
    // 32-bit list, and the last word ends the 32-bit list.
    std::vector<uint32_t> tail = words(unpacked, plan.elf.size(), 2 + n64 + n32);
    EXPECT_EQ(tail[0], 0u);
    EXPECT_EQ(std::vector<uint32_t>(tail.begin() + 1, tail.begin() + 1 + n64), plan.relocations.fields64);
    EXPECT_EQ(tail[1 + n64], 0u);
    EXPECT_EQ(std::vector<uint32_t>(tail.begin() + 2 + n64, tail.end()), plan.relocations.fields32);
}

namespace {

// What the extraction does with the decompressed payload: moves each
// PT_LOAD to its place in the output, in table order, then reads the lists
// downwards from the end and adds the virtual placement's delta.
std::vector<uint8_t> place_and_relocate(const KernelPlan& plan, uint64_t delta)
{
    std::vector<uint8_t> out = unpacked_payload(plan);
    size_t unpacked = out.size();
    // Segments are moved within this one buffer, so it must hold both the unpacked payload and the
    // placed kernel, whichever is larger.
    out.resize(std::max<size_t>(unpacked, plan.mem_size));
    uint64_t phoff = get_le<uint64_t>(out, 32);
    // The program headers are copied out first, since a segment moved to the start of the buffer
    // can overwrite them. Byte 56 of the ELF header holds e_phnum.
    std::vector<uint8_t> phdrs(out.begin() + phoff, out.begin() + phoff + get_le<uint16_t>(out, 56) * elf::phdr_size);
    for (size_t at = 0; at < phdrs.size(); at += elf::phdr_size) {
        if (get_le<uint32_t>(phdrs, at) != elf::PT_LOAD)
            continue;
        // Offsets 8, 24 and 32 of a program header are p_offset, p_paddr and p_filesz.
        uint64_t offset = get_le<uint64_t>(phdrs, at + 8), paddr = get_le<uint64_t>(phdrs, at + 24);
        uint64_t filesz = get_le<uint64_t>(phdrs, at + 32);
        // The physical address less 16 MiB is the place in the output: p_paddr 0x1200000 goes to
        // 0x200000. Source and target share a buffer and may overlap, hence memmove. The memory
        // behind p_filesz is not cleared here.
        std::memmove(out.data() + paddr - kernel_physical_base, out.data() + offset, filesz);
    }
    // Starts at the last word of the payload, not of the resized buffer. The lists are still
    // intact after the moves because plan_kernel refuses layouts that would move a segment over
    // them.
    size_t cursor = unpacked - 4;
    // The step at the end of this loop passes the zero word that ended a list. With the words 0 A
    // 0 B C, the first round reads C and B and stops at the middle zero; the second reads A and
    // stops at the first.
    for (int list = 0; list < 2; list++, cursor -= 4) {
        for (uint32_t w; (w = get_le<uint32_t>(out, cursor)) != 0; cursor -= 4) {
            // Sign extension restores the kernel address before the base is taken off: 0x81000010
            // becomes 0xFFFFFFFF81000010 and then location 0x10.
            uint64_t location = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(w))) - kernel_virtual_base;
            EXPECT_LE(location, plan.reloc_limit);
            // Only the low half of delta goes into a 32-bit field, and the sum wraps at 32 bits.
            // List 0 is the 32-bit one, as it lies last in the payload.
            if (list == 0)
                put_le<uint32_t>(out, location, get_le<uint32_t>(out, location) + static_cast<uint32_t>(delta));
            else
                put_le<uint64_t>(out, location, get_le<uint64_t>(out, location) + delta);
        }
    }
    return out;
}

} // namespace

// Places and relocates the kernel as the extraction does, then reads the three probe fields back.
// A field in the wrong list or missing from both would hold a wrong value for a non-zero delta.
TEST(Packer, ListsRelocateTheKernelForAnotherVirtualPlacement)
{
    std::vector<uint8_t> elf = test_kernel();
    KernelPlan plan;
    std::string error;
    ASSERT_TRUE(plan_kernel(view_of(elf), &plan, &error)) << error;
    uint64_t target = symbol(elf, "reloc_probe_target");
    uint64_t abs64 = symbol(elf, "reloc_probe_abs64") - kernel_virtual_base;
    uint64_t abs32 = symbol(elf, "reloc_probe_abs32") - kernel_virtual_base;
    uint64_t abs32s = symbol(elf, "reloc_probe_abs32s") + 3 - kernel_virtual_base;
    // No move, the smallest step of 2 MiB, and a large move of 368 such steps that stays below
    // kernel_virtual_range_end.
    for (uint64_t delta : {uint64_t{0}, uint64_t{0x200000}, uint64_t{0x2E000000}}) {
        SCOPED_TRACE(delta);
        std::vector<uint8_t> placed = place_and_relocate(plan, delta);
        EXPECT_EQ(get_le<uint64_t>(placed, abs64), target + delta);
        // This field holds the target's address less the kernel map, its physical form. For a
        // target of 0xFFFFFFFF81000100 it is 0x1000100 unmoved and 0x1200100 after a move of 2
        // MiB.
        EXPECT_EQ(get_le<uint32_t>(placed, abs32), static_cast<uint32_t>(target - kernel_virtual_map + delta));
        // This one holds the low half of the virtual address, which the processor sign-extends:
        // 0x81000100 for the same target, then 0x81200100.
        EXPECT_EQ(get_le<uint32_t>(placed, abs32s), static_cast<uint32_t>(target + delta));
    }
}

TEST(Packer, PlacementValuesFollowTheSegments)
{
    std::vector<uint8_t> elf = test_kernel();
    KernelPlan plan;
    std::string error;
    ASSERT_TRUE(plan_kernel(view_of(elf), &plan, &error)) << error;
    uint64_t end = symbol(elf, "_end") - kernel_virtual_map;
    // Rounds up to a whole page: a distance of 0x1234 becomes 0x2000, and 0x2000 stays as it is.
    EXPECT_EQ(plan.mem_size, (end - kernel_physical_base + 0xFFF) & ~uint64_t{0xFFF});
    // This symbol's value is a physical address, so the physical base is taken off; kernel_entry
    // in the next check is virtual and needs the virtual base.
    EXPECT_EQ(plan.entry_offset, symbol(elf, "kernel_entry_physical") - kernel_physical_base);
    EXPECT_EQ(plan.init_code_offset, symbol(elf, "kernel_entry") - kernel_virtual_base);
    EXPECT_GT(plan.init_code_size, 0u);
    // Code and read-only data form the first segment; the data segment lies behind the code range.
    uint64_t data = symbol(elf, "reloc_probe_abs64") - kernel_virtual_base;
    EXPECT_LE(plan.code_size, data);
    EXPECT_GT(plan.code_size, plan.init_code_offset);
    // The probe in the data segment is itself a relocated field, so the limit cannot lie below its
    // offset.
    EXPECT_GE(plan.reloc_limit, data);
    // The trimmed ELF keeps no section headers.
    EXPECT_EQ(get_le<uint16_t>(plan.elf, elf::e_shnum_at), 0);
    EXPECT_EQ(get_le<uint64_t>(plan.elf, elf::e_shoff_at), 0u);
}

TEST(Packer, PositionRelativeKernelGivesOnlyTheTerminators)
{
    std::vector<uint8_t> elf = load(PCREL_KERNEL_ELF);
    KernelPlan plan;
    std::string error;
    ASSERT_TRUE(plan_kernel(view_of(elf), &plan, &error)) << error;
    EXPECT_TRUE(plan.relocations.fields64.empty());
    EXPECT_TRUE(plan.relocations.fields32.empty());
    std::vector<uint8_t> unpacked = unpacked_payload(plan);
    // With both lists empty, the two zero words are still there. The downward reading needs them,
    // as they are what ends each list.
    ASSERT_EQ(unpacked.size(), plan.elf.size() + 8);
    EXPECT_EQ(words(unpacked, plan.elf.size(), 2), (std::vector<uint32_t>{0, 0}));
}

TEST(Packer, FrameHeaderTrailerAndObjectSymbols)
{
    std::vector<uint8_t> elf = test_kernel();
    KernelPlan plan;
    Payload payload;
    std::string error;
    ASSERT_TRUE(plan_kernel(view_of(elf), &plan, &error)) << error;
    ASSERT_TRUE(make_payload(plan, 3, &payload, &error)) << error;
    const std::vector<uint8_t>& p = payload.bytes;
    EXPECT_EQ(get_le<uint32_t>(p, 0), zstd_frame_magic);
    EXPECT_EQ(p[4], 0x04);  // checksum flag only: no content size, not single-segment, no dictionary
    // The upper five bits of the window byte are the exponent and the lower three the fraction:
    // 0x88 gives exponent 17 and fraction 0, a window of 2^(10 + 17) bytes.
    EXPECT_EQ(p[5], 0x88);  // window 2^27
    size_t frame = 0;
    ASSERT_TRUE(frame_size(view_of(p), &frame, &error)) << error;
    // The frame ends four bytes before the payload does; those four hold the decompressed size.
    EXPECT_EQ(frame, p.size() - 4);
    std::vector<uint8_t> unpacked;
    ASSERT_TRUE(decompress_frame(view_of(p).sub(0, frame), 1 << 30, &unpacked, &error)) << error;
    EXPECT_EQ(unpacked, unpacked_payload(plan));
    EXPECT_EQ(get_le<uint32_t>(p, p.size() - 4), unpacked.size());

    std::vector<uint8_t> object = payload_object(payload, plan, "banner text");
    std::optional<elf::File> f = elf::File::parse(view_of(object), &error);
    ASSERT_TRUE(f) << error;
    EXPECT_EQ(f->header().type, elf::ET_REL);
    const elf::Section* payload_sec = f->section_named(payload_section);
    const elf::Section* constants = f->section_named(constants_section);
    ASSERT_TRUE(payload_sec && constants);
    ByteView pv = f->contents(*payload_sec), cv = f->contents(*constants);
    EXPECT_TRUE(std::equal(p.begin(), p.end(), pv.data, pv.data + pv.size));
    std::vector<elf::Symbol> syms;
    ASSERT_TRUE(f->symbols(&syms, &error)) << error;
    std::map<std::string, elf::Symbol> by_name;
    // ELF's null symbol has no name and so lands under the empty string, which the loop over the
    // bindings below skips.
    for (const elf::Symbol& s : syms)
        by_name[s.name] = s;
    // Reads a constant the way the linked code would find it, through its symbol. In a relocatable
    // object a symbol's value is an offset in its section, here an index into the constants'
    // bytes. at() throws if the symbol does not exist.
    auto value = [&](const char* name, size_t width) {
        const elf::Symbol& s = by_name.at(name);
        EXPECT_EQ(s.size, width) << name;
        uint64_t v = 0;
        for (size_t i = 0; i < width; i++)
            v |= uint64_t{cv.data[s.value + i]} << (8 * i);
        return v;
    };
    EXPECT_EQ(by_name.at("payload_start").value, 0u);
    EXPECT_EQ(value("payload_compressed_size", 4), p.size());
    EXPECT_EQ(value("payload_unpacked_size", 4), unpacked.size());
    EXPECT_EQ(value("kernel_mem_size", 8), plan.mem_size);
    EXPECT_EQ(value("kernel_reloc_limit", 8), plan.reloc_limit);
    EXPECT_EQ(value("kernel_code_size", 8), plan.code_size);
    EXPECT_EQ(value("kernel_init_code_offset", 8), plan.init_code_offset);
    EXPECT_EQ(value("kernel_init_code_size", 8), plan.init_code_size);
    const elf::Symbol& banner = by_name.at("kernel_build_banner");
    // This string constructor reads up to the first NUL, so the comparison also covers the
    // terminator behind the banner.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cv.data + banner.value)), "banner text");
    for (const auto& [name, s] : by_name)
        if (!name.empty())
            EXPECT_EQ(s.info >> 4, elf::STB_GLOBAL) << name;
}

namespace {

// One way to break a good kernel: mutate patches the copy it is given in place, and message is a
// part of the refusal that must follow.
struct RuleBreaker {
    const char* name;
    void (*mutate)(std::vector<uint8_t>&);
    const char* message;
};

// Variants of the test kernel that break a rule of the image; the first
// three also go through the command.
const RuleBreaker rule_breakers[] = {
    {"4 KiB alignment",
     [](std::vector<uint8_t>& e) {
         // Byte 56 holds e_phnum; offset 48 of a program header is p_align. All PT_LOAD entries
         // are changed.
         for (size_t i = 0; i < get_le<uint16_t>(e, 56); i++)
             if (get_le<uint32_t>(e, phdr_at(e, i)) == elf::PT_LOAD)
                 patch<uint64_t>(e, phdr_at(e, i) + 48, 0x1000);
     },
     "p_align 0x1000 is not a multiple of 2 MiB"},
    {"p_paddr below 16 MiB",
     [](std::vector<uint8_t>& e) {
         // Lowers only the first PT_LOAD and then returns. For a segment at 16 MiB, 0x1000000 -
         // 0x200000 gives the 0xe00000 of the message.
         for (size_t i = 0; i < get_le<uint16_t>(e, 56); i++)
             if (get_le<uint32_t>(e, phdr_at(e, i)) == elf::PT_LOAD) {
                 // p_vaddr and p_paddr go down together by one alignment step. Their distance and
                 // alignment stay right, so that only the lower bound is broken.
                 patch<uint64_t>(e, phdr_at(e, i) + 16, get_le<uint64_t>(e, phdr_at(e, i) + 16) - 0x200000);
                 patch<uint64_t>(e, phdr_at(e, i) + 24, get_le<uint64_t>(e, phdr_at(e, i) + 24) - 0x200000);
                 return;
             }
     },
     "p_paddr 0xe00000 lies below 16 MiB"},
    {"virtual e_entry",
     [](std::vector<uint8_t>& e) { patch<uint64_t>(e, 24, get_le<uint64_t>(e, 24) + kernel_virtual_map); },
     "is a virtual address; it must be the physical one"},
    {"p_vaddr not p_paddr + the kernel map",
     [](std::vector<uint8_t>& e) { patch<uint64_t>(e, phdr_at(e, 0) + 16, get_le<uint64_t>(e, phdr_at(e, 0) + 24)); },
     "is not p_paddr + 0xffffffff80000000"},
    {"entry outside the code",
     [](std::vector<uint8_t>& e) { patch<uint64_t>(e, 24, 0x3000000); },
     "does not lie in an executable PT_LOAD segment"},
    {"entry behind the code's file bytes",
     [](std::vector<uint8_t>& e) {
         // Sets p_filesz to the distance from the segment's start to the entry point, which makes
         // the entry the first byte behind the file bytes. p_memsz is unchanged, so the entry
         // still lies in the segment's memory.
         patch<uint64_t>(e, phdr_at(e, 0) + 32, get_le<uint64_t>(e, 24) - get_le<uint64_t>(e, phdr_at(e, 0) + 24));
     },
     "does not lie in an executable PT_LOAD segment"},
    {"no relocations kept",
     [](std::vector<uint8_t>& e) { patch<uint16_t>(e, elf::e_shnum_at, 0); },
     "link the kernel with --emit-relocs"},
    {"shared object", [](std::vector<uint8_t>& e) { patch<uint16_t>(e, 16, elf::ET_DYN); }, "not an executable"},
    {"kernel too large",
     [](std::vector<uint8_t>& e) { patch<uint64_t>(e, phdr_at(e, 1) + 40, 0x40000000); },
     "the kernel must end below 0x3f000000"},
    {"code only in a writable segment",
     [](std::vector<uint8_t>& e) { patch<uint32_t>(e, phdr_at(e, 0) + 4, elf::PF_R | elf::PF_W | elf::PF_X); },
     "no executable PT_LOAD segment lies below the writable ones"},
};

} // namespace

// Each refusal names the rule.
TEST(Packer, RefusesKernelsThatBreakTheRules)
{
    const std::vector<uint8_t> good = test_kernel();
    for (const RuleBreaker& c : rule_breakers) {
        SCOPED_TRACE(c.name);
        // Each rule is broken alone, on a new copy, so the message can only come from that one
        // mutation.
        std::vector<uint8_t> elf = good;
        c.mutate(elf);
        KernelPlan plan;
        std::string error;
        EXPECT_FALSE(plan_kernel(view_of(elf), &plan, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // Position 0 means that the refusal starts with this prefix, not merely that it contains
        // it.
        EXPECT_EQ(error.rfind("kernel ELF refused: ", 0), 0u) << error;
    }
}

// The code range that the EFI stub makes read-only ends below the first
// writable segment: code in a writable segment above the data (an init
// segment, say) stays writable and out of that range.
TEST(Packer, CodeRangeEndsBelowTheFirstWritableSegment)
{
    std::vector<uint8_t> elf = test_kernel();
    KernelPlan plain, with_writable_code;
    std::string error;
    ASSERT_TRUE(plan_kernel(view_of(elf), &plain, &error)) << error;
    // Offset 4 of a program header is p_flags. The data segment becomes executable but stays
    // writable.
    patch<uint32_t>(elf, phdr_at(elf, 1) + 4, elf::PF_R | elf::PF_W | elf::PF_X);
    ASSERT_TRUE(plan_kernel(view_of(elf), &with_writable_code, &error)) << error;
    // The added execute flag must not stretch the code range over the data segment. The next check
    // ties the range's end to that segment's physical start.
    EXPECT_EQ(with_writable_code.code_size, plain.code_size);
    EXPECT_LE(kernel_physical_base + plain.code_size, get_le<uint64_t>(elf, phdr_at(elf, 1) + 24));
}

namespace {

// The file offset of the RELA entry of `section` that patches `field`.
size_t rela_entry_at(const std::vector<uint8_t>& bytes, const char* section, uint64_t field)
{
    std::string error;
    std::optional<elf::File> f = elf::File::parse(view_of(bytes), &error);
    const elf::Section* s = f ? f->section_named(section) : nullptr;
    std::vector<elf::Rela> relas;
    EXPECT_TRUE(s && f->relocations(*s, &relas, &error)) << section << " " << error;
    for (size_t i = 0; s && i < relas.size(); i++)
        if (relas[i].offset == field)
            return s->offset + i * elf::rela_size;
    ADD_FAILURE() << "no relocation of " << field << " in " << section;
    return 0;
}

// Returns the index of the first symbol marked SHN_ABS, in the form a relocation entry uses it. A
// source-file symbol qualifies as well, since ELF gives those the same marking. Without any, it
// records a failure and returns 0.
uint32_t absolute_symbol_index(const std::vector<uint8_t>& bytes)
{
    std::string error;
    std::optional<elf::File> f = elf::File::parse(view_of(bytes), &error);
    std::vector<elf::Symbol> syms;
    EXPECT_TRUE(f && f->symbols(&syms, &error)) << error;
    for (size_t i = 0; i < syms.size(); i++)
        if (syms[i].shndx == elf::SHN_ABS)
            return static_cast<uint32_t>(i);
    ADD_FAILURE() << "no absolute symbol";
    return 0;
}

} // namespace

// Each relocation type on one field of the code (the sign-extended immediate
// of entry.S), against its own symbol, an absolute one or none.
TEST(Packer, RelocationTypesGoToTheirListsOrAreRefused)
{
    const std::vector<uint8_t> good = test_kernel();
    const uint64_t field = symbol(good, "reloc_probe_abs32s") + 3;
    const size_t entry = rela_entry_at(good, ".rela.text", field);
    // Offset 8 of a RELA entry is r_info: the symbol index in the upper 32 bits, the type in the
    // lower 32.
    const uint32_t own = static_cast<uint32_t>(get_le<uint64_t>(good, entry + 8) >> 32);
    const uint32_t absolute = absolute_symbol_index(good);
    // left_out means that the kernel is accepted but the field appears in neither list; refused
    // means that plan_kernel fails.
    enum Outcome { list64, list32, left_out, refused };
    struct Case {
        const char* name;
        uint32_t type;
        uint32_t symbol;
        Outcome outcome;
        const char* message;
    } cases[] = {
        {"R_X86_64_64", elf::R_X86_64_64, own, list64, nullptr},
        {"R_X86_64_32", elf::R_X86_64_32, own, list32, nullptr},
        {"R_X86_64_32S", elf::R_X86_64_32S, own, list32, nullptr},
        {"R_X86_64_PC32", elf::R_X86_64_PC32, own, left_out, nullptr},
        {"R_X86_64_PLT32", elf::R_X86_64_PLT32, own, left_out, nullptr},
        {"R_X86_64_PC64", elf::R_X86_64_PC64, own, left_out, nullptr},
        {"R_X86_64_GOTPC32", elf::R_X86_64_GOTPC32, own, left_out, nullptr},
        {"R_X86_64_GOTPC64", elf::R_X86_64_GOTPC64, own, left_out, nullptr},
        {"R_X86_64_64 of an absolute symbol", elf::R_X86_64_64, absolute, left_out, nullptr},
        {"R_X86_64_32S of an absolute symbol", elf::R_X86_64_32S, absolute, left_out, nullptr},
        {"R_X86_64_32 of no symbol", elf::R_X86_64_32, 0, left_out, nullptr},
        {"R_X86_64_PC32 of an absolute symbol", elf::R_X86_64_PC32, absolute, refused,
         "against the absolute or undefined symbol"},
        {"R_X86_64_PLT32 of no symbol", elf::R_X86_64_PLT32, 0, refused, "against the absolute or undefined symbol"},
        {"R_X86_64_GOTPCREL", 9, own, refused, "relocation type 9 at"},
        {"R_X86_64_REX_GOTPCRELX", 42, own, refused, "relocation type 42 at"},
        {"R_X86_64_16", 12, own, refused, "relocation type 12 at"},
        {"R_X86_64_TPOFF32", 23, own, refused, "relocation type 23 at"},
    };
    auto has = [field](const std::vector<uint32_t>& l) {
        return std::find(l.begin(), l.end(), static_cast<uint32_t>(field)) != l.end();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> elf = good;
        // Only type and symbol are replaced; the field's address and the addend stay. Symbol 5
        // with type 11 is written as 0x000000050000000B.
        patch<uint64_t>(elf, entry + 8, uint64_t{c.symbol} << 32 | c.type);
        KernelPlan plan;
        std::string error;
        bool ok = plan_kernel(view_of(elf), &plan, &error);
        EXPECT_EQ(ok, c.outcome != refused) << error;
        if (!ok) {
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
            continue;
        }
        // Both lists are checked in every accepted case, so a field in the wrong list fails as
        // well as a missing one, and left_out requires it to be in neither.
        EXPECT_EQ(has(plan.relocations.fields64), c.outcome == list64);
        EXPECT_EQ(has(plan.relocations.fields32), c.outcome == list32);
    }
}

namespace {

// Byte offsets within ELF64 records: sh_offset and sh_link in a section header, st_shndx in a
// symbol.
constexpr size_t sh_offset_at = 24, sh_link_at = 40, st_shndx_at = 6;

// The kernel with a copy of its symbol table as a further section at the end
// of the file, which .rela.text then names as its symbol table; the symbol
// the field's relocation names is made absolute in the table `absolute_in`
// (0 the original, 1 the copy).
std::vector<uint8_t> with_second_symbol_table(const std::vector<uint8_t>& good, size_t entry, int absolute_in)
{
    std::string error;
    std::optional<elf::File> f = elf::File::parse(view_of(good), &error);
    EXPECT_TRUE(f) << error;
    size_t symtab = 0, rela_text = 0;
    for (size_t i = 0; i < f->sections().size(); i++) {
        // Index 0 is ELF's reserved null section, so 0 can stand for "none found yet" and the
        // first symbol table wins.
        if (f->sections()[i].type == elf::SHT_SYMTAB && !symtab)
            symtab = i;
        if (f->sections()[i].name == ".rela.text")
            rela_text = i;
    }
    const elf::Section& table = f->sections()[symtab];
    uint64_t shoff = get_le<uint64_t>(good, 40);
    uint16_t shnum = get_le<uint16_t>(good, elf::e_shnum_at);
    // The symbol index from the entry's r_info. It is the same in both tables, because one is a
    // byte copy of the other.
    uint32_t symbol = static_cast<uint32_t>(get_le<uint64_t>(good, entry + 8) >> 32);

    std::vector<uint8_t> elf = good;
    // Rounds the length up to a multiple of 8, the alignment of the records that follow: 0x1001
    // becomes 0x1008.
    elf.resize((elf.size() + 7) & ~size_t{7});
    uint64_t copy_at = elf.size();
    elf.insert(elf.end(), good.begin() + table.offset, good.begin() + table.offset + table.size);
    elf.resize((elf.size() + 7) & ~size_t{7});
    // The section header table is written anew at the end of the file, so that one more header
    // fits behind the old ones. The old table stays in place but is no longer referred to.
    uint64_t headers_at = elf.size();
    elf.insert(elf.end(), good.begin() + shoff, good.begin() + shoff + shnum * elf::shdr_size);
    elf.insert(elf.end(), good.begin() + shoff + symtab * elf::shdr_size,
               good.begin() + shoff + (symtab + 1) * elf::shdr_size);
    // The added header is a copy of the first table's, so size, entry size and string table link
    // already fit; only its file offset must point to the copied symbols.
    patch<uint64_t>(elf, headers_at + shnum * elf::shdr_size + sh_offset_at, copy_at);
    // Byte 40 of the ELF header is e_shoff.
    patch<uint64_t>(elf, 40, headers_at);
    patch<uint16_t>(elf, elf::e_shnum_at, static_cast<uint16_t>(shnum + 1));
    // Section numbers start at 0, so the added section has the old count as its number: with 20
    // sections before, it is section 20. Only .rela.text is linked to it.
    patch<uint32_t>(elf, headers_at + rela_text * elf::shdr_size + sh_link_at, shnum);
    uint64_t absolute_table = absolute_in == 0 ? table.offset : copy_at;
    // Changes the symbol in one table only. The two tables then disagree about it, which is what
    // shows the one plan_kernel consulted.
    patch<uint16_t>(elf, absolute_table + symbol * elf::sym_size + st_shndx_at, elf::SHN_ABS);
    return elf;
}

} // namespace

// A relocation's symbol comes from the symbol table its section links to,
// not from the first one in the file.
TEST(Packer, RelocationSymbolsComeFromTheLinkedTable)
{
    const std::vector<uint8_t> good = test_kernel();
    const uint64_t field = symbol(good, "reloc_probe_abs32s") + 3;
    const size_t entry = rela_entry_at(good, ".rela.text", field);
    // The code also reaches that symbol PC-relatively: an absolute one is refused.
    struct Case {
        const char* name;
        int absolute_in;
        const char* refusal;
    } cases[] = {
        {"absolute in the linked table", 1, "PC-relative relocation at"},
        {"absolute only in the first table", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> elf = with_second_symbol_table(good, entry, c.absolute_in);
        KernelPlan plan;
        std::string error;
        bool ok = plan_kernel(view_of(elf), &plan, &error);
        if (c.refusal) {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(ok) << error;
        // The linked copy still has the symbol in its section, so the field must stay in the list.
        // Had the first table been used, the symbol would look absolute.
        EXPECT_NE(std::find(plan.relocations.fields32.begin(), plan.relocations.fields32.end(),
                            static_cast<uint32_t>(field)),
                  plan.relocations.fields32.end());
    }
}

// Layouts whose in-order segment moves inside the output would overwrite
// bytes the extraction still has to read.
TEST(Packer, RefusesLayoutsTheExtractionWouldCorrupt)
{
    std::vector<uint8_t> swapped = test_kernel();
    size_t p0 = phdr_at(swapped, 0), p1 = phdr_at(swapped, 1);
    // Exchanges the two program headers but not the file bytes, so the data segment is now the
    // first to be moved.
    std::swap_ranges(swapped.begin() + p0, swapped.begin() + p0 + elf::phdr_size, swapped.begin() + p1);

    // The position-relative kernel's data segment moved onto the lists behind the ELF.
    std::vector<uint8_t> onto_lists = load(PCREL_KERNEL_ELF);
    size_t data = phdr_at(onto_lists, 1);
    // The distance that puts the segment's place in the output exactly at the end of its own file
    // bytes. With p_offset 0x200000, p_filesz 0x1000 and p_paddr 0x1200000 it is 0x201000 -
    // 0x200000 = 0x1000.
    uint64_t shift = get_le<uint64_t>(onto_lists, data + 8) + get_le<uint64_t>(onto_lists, data + 32) -
                     (get_le<uint64_t>(onto_lists, data + 24) - kernel_physical_base);
    // Both addresses move by the same distance; otherwise p_vaddr would no longer be p_paddr plus
    // the kernel map, which is a rule of its own.
    patch<uint64_t>(onto_lists, data + 16, get_le<uint64_t>(onto_lists, data + 16) + shift);
    patch<uint64_t>(onto_lists, data + 24, get_le<uint64_t>(onto_lists, data + 24) + shift);

    struct Case {
        const char* name;
        // A reference, so the cases do not copy the kernels; both vectors outlive the table.
        const std::vector<uint8_t>& elf;
        const char* message;
    } cases[] = {
        {"data segment first in the table", swapped, "would be moved over the file bytes of a later segment"},
        {"segment moved onto the relocation lists", onto_lists, "would be moved over the relocation lists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KernelPlan plan;
        std::string error;
        EXPECT_FALSE(plan_kernel(view_of(c.elf), &plan, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

// Truncated and corrupted files give an error, never a crash or a read
// outside the file (the test runs under the address sanitizer).
TEST(Packer, MalformedFilesAreRefusedSafely)
{
    const std::vector<uint8_t> good = test_kernel();
    uint64_t phoff = get_le<uint64_t>(good, 32), shoff = get_le<uint64_t>(good, 40);
    // The cuts fall inside the magic, right behind it, one byte short of the 64-byte header, right
    // behind the header, inside the program headers, inside the section headers, at half the file
    // and before the last byte.
    for (size_t cut : {size_t{0}, size_t{3}, size_t{4}, size_t{63}, size_t{64}, size_t(phoff + 20), size_t(shoff + 10),
                       good.size() / 2, good.size() - 1}) {
        SCOPED_TRACE("truncated to " + std::to_string(cut));
        std::vector<uint8_t> elf(good.begin(), good.begin() + static_cast<ptrdiff_t>(cut));
        KernelPlan plan;
        std::string error;
        // The vector holds just the bytes kept, so the address sanitizer can notice a read past
        // the cut. For the cut at 0 the view has size 0 and its pointer may be null.
        EXPECT_FALSE(plan_kernel(ByteView(elf.data(), elf.size()), &plan, &error));
        EXPECT_FALSE(error.empty());
    }
    // A header field overwritten with a bad value of width bytes, lowest byte first. Some values
    // aim at overflow: e_phoff becomes 2^64 - 9, so that adding the table's size to it wraps
    // around.
    struct Field {
        const char* name;
        size_t at, width;
        uint64_t value;
    } fields[] = {
        {"ELFCLASS32", 4, 1, 1}, {"big-endian", 5, 1, 2}, {"e_machine", 18, 2, 3}, {"e_phoff", 32, 8, ~uint64_t{0} - 8},
        {"e_phoff at the end", 32, 8, good.size() - 8}, {"e_phentsize", 54, 2, 32}, {"e_shoff", 40, 8, 1ull << 40},
        {"e_shnum", 60, 2, 0xFFFF}, {"e_shentsize", 58, 2, 40}, {"e_shstrndx", 62, 2, 0xFFF0},
        {"p_offset", phoff + 8, 8, 1ull << 62}, {"p_filesz", phoff + 32, 8, ~uint64_t{0}},
        {"p_memsz", phoff + 40, 8, ~uint64_t{0}},
    };
    for (const Field& f : fields) {
        SCOPED_TRACE(f.name);
        std::vector<uint8_t> elf = good;
        for (size_t i = 0; i < f.width; i++)
            elf[f.at + i] = static_cast<uint8_t>(f.value >> (8 * i));
        KernelPlan plan;
        std::string error;
        EXPECT_FALSE(plan_kernel(view_of(elf), &plan, &error));
        EXPECT_FALSE(error.empty());
    }
    // Random damage to the headers and tables: any outcome but a crash.
    std::mt19937 rng(1234);
    // Starts of the ELF header, the program headers and the section headers; the damage falls
    // within 512 bytes from one of them.
    std::vector<size_t> hot = {0, size_t(phoff), size_t(shoff)};
    std::vector<uint8_t> elf = good;
    for (int round = 0; round < 400; round++) {
        size_t base = hot[rng() % hot.size()];
        std::vector<size_t> touched;
        for (int i = 0; i < 4; i++) {
            size_t at = base + rng() % 512;
            // The chosen offset can lie behind the end of the file; such a hit is dropped, so a
            // round changes at most four bytes.
            if (at < elf.size()) {
                elf[at] = static_cast<uint8_t>(rng());
                touched.push_back(at);
            }
        }
        KernelPlan plan;
        std::string error;
        // Damage to bytes that do not matter may leave the kernel acceptable, so success is
        // allowed; a refusal must still say why.
        if (!plan_kernel(view_of(elf), &plan, &error))
            EXPECT_FALSE(error.empty());
        // Undoes the round from the untouched file, so damage does not pile up. Taking the bytes
        // from there, not from saved values, also works when one offset was hit twice.
        for (size_t at : touched)
            elf[at] = good[at];
    }
}

namespace {

struct CommandResult {
    int status;
    std::string output;
};

// Runs a shell line and collects its standard output and error output together, since the expected
// messages may come on either. status stays -1 if the shell could not be started; otherwise it is
// the exit code taken from the wait status.
CommandResult run_command(const std::string& cmd)
{
    CommandResult r{-1, {}};
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    char buf[512];
    while (p && fgets(buf, sizeof buf, p))
        r.output += buf;
    if (p)
        r.status = WEXITSTATUS(pclose(p));
    return r;
}

// Lists a directory in the order readdir gives, which is not sorted. The entries "." and ".." are
// left out, but a hidden name such as ".tmp" is listed, so a leftover of that kind would show. A
// directory that cannot be opened gives an empty list.
std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.' || (e->d_name[1] != 0 && e->d_name[1] != '.'))
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

} // namespace

// The command writes its output whole or not at all.
TEST(PackerCommand, WritesTheObjectOrNothing)
{
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir_template[] = "/tmp/ovlan-pack-test-XXXXXX";
    std::string dir = mkdtemp(dir_template);
    std::string bad_path = dir + "/bad.elf";
    // Takes the first three entries of the table, so the order of rule_breakers decides which
    // rules also go through the command.
    for (const RuleBreaker& c : std::vector<RuleBreaker>(rule_breakers, rule_breakers + 3)) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bad = test_kernel();
        c.mutate(bad);
        FILE* f = fopen(bad_path.c_str(), "wb");
        fwrite(bad.data(), 1, bad.size(), f);
        fclose(f);
        CommandResult refused =
            run_command(std::string(OVLAN_PACK) + " --kernel " + bad_path + " --output " + dir + "/out.o");
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.output.find(c.message), std::string::npos) << refused.output;
        // Only the input may be left in the directory: neither the output nor a temporary file.
        EXPECT_EQ(entries(dir), std::vector<std::string>{"bad.elf"});
    }

    CommandResult packed = run_command(std::string(OVLAN_PACK) + " --kernel " + TEST_KERNEL_ELF + " --output " + dir +
                     "/out.o --level 3 --banner 'test banner'");
    EXPECT_EQ(packed.status, 0) << packed.output;
    std::vector<std::string> after = entries(dir);
    // readdir promises no order, so the names are sorted before the comparison.
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, (std::vector<std::string>{"bad.elf", "out.o"}));
    std::vector<uint8_t> object = load(dir + "/out.o");
    std::string error;
    EXPECT_TRUE(elf::File::parse(view_of(object), &error)) << error;

    // The shell's printf turns the \t into a real tab inside the banner. The command checks the
    // banner before it reads the kernel, so the good kernel given here plays no part in the
    // refusal.
    CommandResult unprintable = run_command(std::string(OVLAN_PACK) + " --kernel " + TEST_KERNEL_ELF + " --output " + dir +
                          "/other.o --banner \"$(printf 'a\\tb')\"");
    EXPECT_EQ(unprintable.status, 1);
    // Both files have to go first, because rmdir removes only an empty directory.
    unlink((dir + "/out.o").c_str());
    unlink(bad_path.c_str());
    rmdir(dir.c_str());
}
