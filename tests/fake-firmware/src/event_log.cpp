/*
 * Keeps the measured-boot event logs in firmware-allocated memory: a crypto-agile log, an optional
 * SHA-1 log in the older format, and the final events table. append() encodes an event once per
 * format and copies it into the buffers that apply. The crypto-agile log begins with a header
 * event, written by the constructor, that tells a parser how long the digests are. Log::put() does
 * the bounds check and tracks the start of the newest record, which the query functions turn into
 * an address; in those, format 1 selects the older log and other values the crypto-agile one.
 */
#include "fake_firmware/event_log.h"

#include <string.h>

namespace fake_firmware {

namespace {

template <class T>
void append_value(std::vector<uint8_t>& v, T value) {
    uint8_t b[sizeof(T)];
    memcpy(b, &value, sizeof(T));
    v.insert(v.end(), b, b + sizeof(T));
}

// Digests are written as an algorithm number and raw bytes with no length, so a reader depends on
// the sizes in the header event. One 32-byte digest and 10 bytes of event data make 12 + 34 + 4 +
// 10 = 60 bytes.
std::vector<uint8_t> agile_record(UINT32 index, UINT32 type, const std::vector<Digest>& digests, const uint8_t* event,
                                  size_t size) {
    std::vector<uint8_t> r;
    append_value<UINT32>(r, index);
    append_value<UINT32>(r, type);
    append_value<UINT32>(r, static_cast<UINT32>(digests.size()));
    for (const auto& d : digests) {
        append_value<UINT16>(r, d.algorithm);
        r.insert(r.end(), d.value.begin(), d.value.end());
    }
    append_value<UINT32>(r, static_cast<UINT32>(size));
    r.insert(r.end(), event, event + size);
    return r;
}

// This layout has room for exactly one 20-byte digest, so a record is 32 bytes plus the event
// data. A given sha1 pointer must cover 20 bytes.
std::vector<uint8_t> legacy_record(UINT32 index, UINT32 type, const uint8_t* sha1, const uint8_t* event, size_t size) {
    std::vector<uint8_t> r;
    append_value<UINT32>(r, index);
    append_value<UINT32>(r, type);
    uint8_t digest[20] = {};
    // Without a SHA-1 value the field stays zero, which keeps the record layout intact.
    if (sha1)
        memcpy(digest, sha1, 20);
    r.insert(r.end(), digest, digest + 20);
    append_value<UINT32>(r, static_cast<UINT32>(size));
    r.insert(r.end(), event, event + size);
    return r;
}

}  // namespace

bool EventLog::Log::put(const std::vector<uint8_t>& record) {
    // Comparing with the remaining space avoids an overflow in used + size. A record that does not
    // fit is dropped whole, never cut: with 100 bytes of capacity and 90 used, a 20-byte record
    // only sets the flag.
    if (record.size() > capacity - used) {
        truncated = true;
        return false;
    }
    memcpy(base + used, record.data(), record.size());
    // Must be taken before used grows, as it marks where this record starts.
    last = used;
    used += record.size();
    return true;
}

// The Digest entries serve as a description of the banks here: just the algorithm number and the
// length of the value are used.
EventLog::EventLog(Memory& memory, size_t capacity, std::vector<Digest> algorithms, bool tcg12)
    : memory_(memory), algorithms_(std::move(algorithms)), tcg12_(tcg12) {
    agile_.base = static_cast<uint8_t*>(memory_.firmware_allocate(EfiBootServicesData, capacity));
    agile_.capacity = capacity;
    if (tcg12_) {
        legacy_.base = static_cast<uint8_t*>(memory_.firmware_allocate(EfiBootServicesData, capacity));
        legacy_.capacity = capacity;
    }
    final_capacity_ = capacity;
    // ACPI reclaim memory is kept when boot services end, unlike the boot services data used for
    // the other logs.
    final_ = static_cast<uint8_t*>(memory_.firmware_allocate(EfiACPIReclaimMemory, capacity));
    EFI_TCG2_FINAL_EVENTS_TABLE head{EFI_TCG2_FINAL_EVENTS_TABLE_VERSION, 0};
    memcpy(final_, &head, sizeof(head));

    // Header event: TCG_PCR_EVENT with the Spec ID event listing the banks.
    std::vector<uint8_t> spec;
    // 15 characters and the terminator fill the array exactly, and all 16 bytes belong to the
    // event.
    const char signature[16] = "Spec ID Event03";
    spec.insert(spec.end(), signature, signature + 16);
    append_value<UINT32>(spec, 0);  // platformClass: client
    spec.push_back(0);              // specVersionMinor
    spec.push_back(2);              // specVersionMajor
    spec.push_back(2);              // specErrata
    spec.push_back(2);              // uintnSize: UINT64
    append_value<UINT32>(spec, static_cast<UINT32>(algorithms_.size()));
    for (const auto& a : algorithms_) {
        append_value<UINT16>(spec, a.algorithm);
        append_value<UINT16>(spec, static_cast<UINT16>(a.value.size()));
    }
    spec.push_back(0);  // vendorInfoSize
    // The header uses the older record layout with a zero digest, so it can be read before the
    // digest sizes are known. With one algorithm the event data is 33 bytes and the record 65.
    agile_.put(legacy_record(0, EV_NO_ACTION, nullptr, spec.data(), spec.size()));
}

EventLog::~EventLog() {
    memory_.firmware_free(agile_.base);
    if (legacy_.base)
        memory_.firmware_free(legacy_.base);
    memory_.firmware_free(final_);
}

void EventLog::append(UINT32 index, UINT32 type, const std::vector<Digest>& digests, const uint8_t* event,
                      size_t size) {
    auto record = agile_record(index, type, digests, event, size);
    agile_.put(record);
    // The final table takes the same bytes as the crypto-agile log, but only while it is active. A
    // record too large for it is skipped without setting a truncation flag.
    if (final_active_ && record.size() <= final_capacity_ - final_used_) {
        memcpy(final_ + final_used_, record.data(), record.size());
        final_used_ += record.size();
        auto* head = reinterpret_cast<EFI_TCG2_FINAL_EVENTS_TABLE*>(final_);
        // Readers find the end of the table by this count, so it must go up only when a record was
        // really copied.
        head->NumberOfEvents++;
    }
    if (tcg12_) {
        const uint8_t* sha1 = nullptr;
        // Picks the SHA-1 value from the digests; if there is none, the older log still gets the
        // event with a zero digest.
        for (const auto& d : digests)
            if (d.algorithm == TPM_ALG_SHA1)
                sha1 = d.value.data();
        legacy_.put(legacy_record(index, type, sha1, event, size));
    }
}

EFI_PHYSICAL_ADDRESS EventLog::start(int format) const {
    const Log& l = format == 1 ? legacy_ : agile_;
    return reinterpret_cast<uintptr_t>(l.base);
}

// Gives the address where the newest record starts, not where it ends, and 0 if the chosen log has
// no records.
EFI_PHYSICAL_ADDRESS EventLog::last_entry(int format) const {
    const Log& l = format == 1 ? legacy_ : agile_;
    if (!l.base || l.used == 0 || (format == 1 && l.used == 0))
        return 0;
    if (format == 2 && l.last == 0)
        return reinterpret_cast<uintptr_t>(l.base);  // only the header event
    return reinterpret_cast<uintptr_t>(l.base + l.last);
}

bool EventLog::truncated(int format) const {
    return (format == 1 ? legacy_ : agile_).truncated;
}

size_t EventLog::size(int format) const {
    return (format == 1 ? legacy_ : agile_).used;
}

}  // namespace fake_firmware
