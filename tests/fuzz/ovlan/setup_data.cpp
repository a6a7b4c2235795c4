// The boot-parameter block's setup_data list as a loader hands it over: the walk (with
// its bound for lists that lead back to themselves), the end found for appending, the
// CC-blob record, and the legacy placement keeping every record and every indirect
// record's target clear of the kernel's slots.
// Input: the list head (u32), the placement region's start below the records (u16, in
// 2 MiB steps) and size (u32, in pages), the image size (u16, in pages), then the memory
// the records lie in. Addresses in that memory (each record's next, the head, an
// indirect record's target) are offsets into it plus one (0 ends the list); a record
// whose header or data would run past the memory ends the list, as memory the loader
// never described would.
#include <string.h>

#include <set>
#include <vector>

#include <bootproto/boot_params.h>

#include "boot_state.h"
#include "cc_blob.h"
#include "fuzz_input.h"
#include "kaslr_placement.h"
#include "ovlan_firmware.h"
#include "setup_data_list.h"

namespace {

constexpr uint64_t SLOT = 0x200000;

struct Range {
    uint64_t start, size;
    uint64_t end() const { return start + size < start ? ~uint64_t{0} : start + size; }
};

bool overlaps(const Range& r, uint64_t start, uint64_t end)
{
    return r.size && r.start < end && start < r.end();
}

// The records of the list in the input's memory, linked by real addresses.
struct Records {
    std::vector<Range> records;  // header and data of each
    std::vector<Range> covered;  // the records and every indirect record's target
};

// Turns the input's offsets into addresses along the list. A record whose header overlaps
// another one's ends the list before it: rewriting one's next would change the other's.
Records link_records(std::vector<uint8_t>& memory, uint32_t head, boot_params* bp)
{
    Records out;
    uint64_t base = reinterpret_cast<uint64_t>(memory.data());
    auto address_of = [&](uint64_t offset_plus_one) -> uint64_t {
        if (offset_plus_one == 0 || offset_plus_one > memory.size())
            return 0;
        uint64_t at = offset_plus_one - 1;
        if (memory.size() - at < sizeof(setup_data))
            return 0;
        uint32_t len;
        memcpy(&len, memory.data() + at + offsetof(setup_data, len), sizeof len);
        if (len > memory.size() - at - sizeof(setup_data))
            return 0;
        Range header{base + at, sizeof(setup_data)};
        for (const Range& r : out.records)
            if (r.start != header.start && overlaps(Range{r.start, sizeof(setup_data)}, header.start, header.end()))
                return 0;
        return base + at;
    };
    bp->hdr.setup_data = address_of(head);
    std::set<uint64_t> seen;
    for (uint64_t at = bp->hdr.setup_data; at && seen.insert(at).second;) {
        auto* record = reinterpret_cast<setup_data*>(at);
        out.records.push_back({at, sizeof(setup_data) + uint64_t{record->len}});
        record->next = address_of(record->next);
        at = record->next;
    }
    // Indirect targets are offsets too, where their fields touch no record's header.
    std::vector<Range> indirects;
    for (const Range& r : out.records) {
        auto* record = reinterpret_cast<setup_data*>(r.start);
        if (record->type != SETUP_INDIRECT || record->len < sizeof(setup_indirect))
            continue;
        Range fields{r.start + sizeof(setup_data), sizeof(setup_indirect)};
        bool clear = true;
        for (const Range& h : out.records)
            clear &= !overlaps(Range{h.start, sizeof(setup_data)}, fields.start, fields.end());
        for (const Range& f : indirects)
            clear &= !overlaps(f, fields.start, fields.end());
        auto* indirect = reinterpret_cast<setup_indirect*>(fields.start);
        if (clear) {
            indirects.push_back(fields);
            indirect->addr += base - 1;
        }
        if (indirect->type != SETUP_INDIRECT)
            out.covered.push_back({indirect->addr, indirect->len});
    }
    out.covered.insert(out.covered.end(), out.records.begin(), out.records.end());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    uint32_t head = in.take<uint32_t>();
    uint16_t below = in.take<uint16_t>();
    uint32_t region_pages = in.take<uint32_t>();
    uint16_t image_pages = in.take<uint16_t>();
    std::vector<uint8_t> memory = exact_copy(in.rest());

    OvlanFirmware firmware;
    boot_params bp{};
    Records list = link_records(memory, head, &bp);
    active_boot_params = &bp;

    // A list without a loop ends where the records do; one with a loop is cut at the bound.
    unsigned walked = 0;
    bool ends = setup_data_walk(&bp, [&](const setup_data*) { walked++; });
    if (walked > SETUP_DATA_RECORDS_MAX || (ends && walked != list.records.size()))
        fuzz_fail("the walk visited another number of records than the list holds");

    // The first CC-blob record's address, as the SEV-SNP guest finds it.
    uint64_t blob = cc_blob_find(&bp);
    (void)blob;

    // Placement around the records: no slot area may reach into one.
    uint64_t base = reinterpret_cast<uint64_t>(memory.data()) & ~(SLOT - 1);
    mem_vector region{base - uint64_t{below} * SLOT, uint64_t{region_pages} * 4096};
    uint64_t image_size = (uint64_t{image_pages} + 1) * 4096;
    kaslr = {};
    kaslr.memory_limit = 1ull << 46;
    kaslr_process_region(region, 0, image_size);
    for (unsigned i = 0; i < kaslr.slot_area_count; i++) {
        const slot_area& area = kaslr.slot_areas[i];
        uint64_t end = area.start + (area.count - 1) * SLOT + image_size;
        if (area.start < region.start || end > region.start + region.size)
            fuzz_fail("a slot area lies outside its region");
        for (const Range& r : list.covered)
            if (overlaps(r, area.start, end))
                fuzz_fail("a slot area reaches into a setup_data record or its target");
    }

    // Appending finds the end of a list that has one.
    setup_data own{};
    setup_data* last = nullptr;
    if (setup_data_last(&bp, &last) != ends)
        fuzz_fail("the end found disagrees with the walk");
    if (setup_data_append(&bp, &own) != ends)
        fuzz_fail("appending disagrees with the walk");
    if (ends) {
        setup_data* now_last = nullptr;
        if (!setup_data_last(&bp, &now_last) || now_last != &own)
            fuzz_fail("the appended record does not end the list");
    }
    active_boot_params = nullptr;
    return 0;
}
