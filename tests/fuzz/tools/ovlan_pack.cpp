// ovlan-pack's reading of the kernel ELF: the ELF reader (headers, sections, symbols,
// relocations, segments laid out), the image rules and the relocation lists; every field
// the lists name must pass the extraction's own bounds check against the limit the
// packer records, inside the buffer the image reserves for the kernel.
// Input: the kernel ELF.
#include <stdio.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "elf_file.h"
#include "fuzz_fail.h"
#include "kernel_payload.h"

namespace {

constexpr uint64_t FLATTEN_MAX = 64u << 10;
constexpr uint64_t LINK_VIRT = 0xFFFFFFFF81000000;

void read_everything(ByteView bytes)
{
    std::string error;
    std::optional<ovlan::elf::File> f = ovlan::elf::File::parse(bytes, &error);
    if (!f)
        return;
    std::vector<ovlan::elf::Symbol> symbols;
    std::vector<ovlan::elf::Rela> relas;
    f->symbols(&symbols, &error);
    for (const ovlan::elf::Section& s : f->sections()) {
        if (s.type == ovlan::elf::SHT_SYMTAB)
            f->symbols(s, &symbols, &error);
        if (s.type == ovlan::elf::SHT_RELA)
            f->relocations(s, &relas, &error);
    }
    f->symbol_value("_start");
    uint64_t low = ~uint64_t{0};
    for (const ovlan::elf::Segment& s : f->segments())
        if (s.type == ovlan::elf::PT_LOAD && s.vaddr < low)
            low = s.vaddr;
    std::vector<uint8_t> flat;
    if (low != ~uint64_t{0})
        ovlan::elf::flatten_segments(*f, low, FLATTEN_MAX, &flat, &error);
}

// The extraction's test for a field of `width` bytes named by a list entry.
bool extraction_accepts(uint32_t entry, uint64_t width, uint64_t limit)
{
    if (entry == 0)
        return false;  // the word that ends a list
    uint64_t offset = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(entry))) - LINK_VIRT;
    uint64_t widening = width - 4;
    return limit >= widening && offset <= limit - widening;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ByteView bytes(data, size);
    read_everything(bytes);

    ovlan::KernelPlan plan;
    std::string error;
    if (!ovlan::plan_kernel(bytes, &plan, &error))
        return 0;
    std::vector<uint8_t> payload = ovlan::unpacked_payload(plan);
    const ovlan::RelocationLists& lists = plan.relocations;
    if (payload.size() != plan.elf.size() + 4 * (2 + lists.fields64.size() + lists.fields32.size()))
        fuzz_fail("the payload is not the ELF and its lists");
    if (plan.entry_offset >= plan.mem_size || plan.code_size > plan.mem_size)
        fuzz_fail("the entry or the code range lies outside the kernel");
    if (plan.reloc_limit + 4 > plan.mem_size)
        fuzz_fail("the relocation limit lies outside the kernel");
    for (uint32_t f : lists.fields64)
        if (!extraction_accepts(f, 8, plan.reloc_limit))
            fuzz_fail("the extraction would refuse a 64-bit field of the list");
    for (uint32_t f : lists.fields32)
        if (!extraction_accepts(f, 4, plan.reloc_limit))
            fuzz_fail("the extraction would refuse a 32-bit field of the list");
    return 0;
}
