// The copy of the firmware's event log that the EFI stub publishes for the kernel proper
// (efi-stub/event_log.cpp): the header event's algorithm table, the size of the last
// entry, and the bytes of final events the firmware already held.
// Input: one control byte (bit 0: the log comes from the TPM protocol, else from the
// confidential-computing one; bit 1: the TPM refuses the crypto-agile format and answers
// the TCG 1.2 one; bit 2: a final-events table; bit 3: the last entry is the log's
// first), a u32 offset of the last entry (taken modulo the log's size + 1), a u16 n, n
// bytes of the final-events table, then the log.
//
// The firmware's log is the input's bytes followed by zeros as far as its entries reach:
// a reference walk written here from the published layouts (TCG_PCR_EVENT header,
// TCG_PCR_EVENT2 records) finds the end of the last entry and of the final events the
// table announces, and each lies in a buffer of exactly that size, so that the sanitizer
// sees any read beyond what the firmware declared. Inputs whose entries would reach
// beyond 1 MiB are not run.
#include <string.h>

#include <algorithm>
#include <vector>

#include <efi/guids.h>
#include <efi/protocols/cc_measurement.h>
#include <efi/protocols/tcg2.h>

#include "event_log.h"
#include "fuzz_input.h"
#include "ovlan_firmware.h"

namespace {

constexpr size_t REACH_MAX = 1 << 20;
constexpr uint32_t ALGORITHMS_MAX = 4096;

// Bytes of an input read as zero beyond its end, remembering how far the reads went.
struct Reader {
    ByteView bytes;
    size_t reach = 0;
    bool too_far = false;

    template <class T> T get(size_t at)
    {
        T v{};
        if (at > REACH_MAX || sizeof v > REACH_MAX - at) {
            too_far = true;
            return v;
        }
        reach = std::max(reach, at + sizeof v);
        for (size_t i = 0; i < sizeof v; i++)
            if (at + i < bytes.size)
                reinterpret_cast<uint8_t*>(&v)[i] = bytes.data[at + i];
        return v;
    }
};

struct Algorithms {
    bool ok = false;
    uint32_t count = 0;
    std::vector<std::pair<uint16_t, uint16_t>> pairs;
};

// The "Spec ID Event03" header event at the log's start.
Algorithms header(Reader& r)
{
    Algorithms a;
    if (r.get<uint32_t>(0) != 0 || r.get<uint32_t>(4) != 3)
        return a;
    for (size_t i = 8; i < 28; i++)
        if (r.get<uint8_t>(i))
            return a;
    static const char signature[16] = "Spec ID Event03";
    for (size_t i = 0; i < 16; i++)
        if (r.get<uint8_t>(32 + i) != static_cast<uint8_t>(signature[i]))
            return a;
    a.count = r.get<uint32_t>(56);
    if (a.count == 0 || a.count > ALGORITHMS_MAX)
        return a;
    for (uint32_t i = 0; i < a.count; i++)
        a.pairs.emplace_back(r.get<uint16_t>(60 + 4 * i), r.get<uint16_t>(62 + 4 * i));
    a.ok = true;
    return a;
}

// Bytes of the TCG_PCR_EVENT2 at `at`, 0 when its size cannot be computed.
uint64_t event2_size(Reader& r, size_t at, const Algorithms& a)
{
    if (!a.ok || r.get<uint32_t>(at + 8) != a.count)
        return 0;
    uint32_t type = r.get<uint32_t>(at + 4);
    size_t p = at + 12;
    for (uint32_t i = 0; i < a.count && !r.too_far; i++) {
        uint16_t id = r.get<uint16_t>(p);
        auto pair = std::find_if(a.pairs.begin(), a.pairs.end(), [id](const auto& q) { return q.first == id; });
        if (pair == a.pairs.end())
            return 0;
        p += 2 + pair->second;
    }
    uint32_t size = r.get<uint32_t>(p);
    if (type == 0 && size == 0)
        return 0;
    return p + 4 + size - at;
}

struct Protocol {
    EFI_TCG2_PROTOCOL tcg2;
    EFI_CC_MEASUREMENT_PROTOCOL cc;
};
uint64_t g_location, g_last;
bool g_refuse_agile;

EFI_STATUS EFIAPI tcg2_get_event_log(EFI_TCG2_PROTOCOL*, EFI_TCG2_EVENT_LOG_FORMAT format,
                                     EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last, BOOLEAN* truncated)
{
    if (g_refuse_agile && format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2)
        return EFI_INVALID_PARAMETER;
    *location = g_location;
    *last = g_last;
    *truncated = 0;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI cc_get_event_log(EFI_CC_MEASUREMENT_PROTOCOL*, EFI_CC_EVENT_LOG_FORMAT,
                                   EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last, BOOLEAN* truncated)
{
    *location = g_location;
    *last = g_last;
    *truncated = 0;
    return EFI_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    uint8_t control = in.take<uint8_t>();
    bool tpm = control & 1;
    g_refuse_agile = tpm && (control & 2);
    bool final_table = (control & 4) && !g_refuse_agile;
    uint32_t last_offset = in.take<uint32_t>();
    ByteView final_bytes = in.take_bytes(in.take<uint16_t>());
    ByteView log_bytes = in.rest();
    last_offset = (control & 8) ? 0 : static_cast<uint32_t>(last_offset % (log_bytes.size + 1));

    // How far the log's entries reach, as the firmware declares them.
    Reader log{log_bytes};
    Algorithms algorithms;
    if (g_refuse_agile) {
        log.get<uint8_t>(last_offset + 31);
        log.get<uint8_t>(last_offset + 31 + static_cast<size_t>(log.get<uint32_t>(last_offset + 28)));
    } else {
        algorithms = header(log);
        size_t header_size = 32 + static_cast<size_t>(log.get<uint32_t>(28));
        log.get<uint8_t>(header_size - 1);
        if (last_offset)
            if (uint64_t n = event2_size(log, last_offset, algorithms))
                log.get<uint8_t>(last_offset + n - 1);
    }
    Reader final_events{final_bytes};
    if (final_table) {
        uint64_t count = final_events.get<uint64_t>(8);
        size_t at = 16;
        for (int32_t i = 0; i < static_cast<int32_t>(count) && !final_events.too_far; i++) {
            uint64_t n = event2_size(final_events, at, algorithms);
            if (!n)
                break;
            at += n;
        }
    }
    if (log.too_far || final_events.too_far)
        return 0;
    std::vector<uint8_t> area(std::max(log.reach, log_bytes.size), 0);
    std::copy(log_bytes.data, log_bytes.data + log_bytes.size, area.begin());
    std::vector<uint8_t> final_area(std::max(final_events.reach, final_bytes.size), 0);
    std::copy(final_bytes.data, final_bytes.data + final_bytes.size, final_area.begin());
    if (area.empty())
        return 0;

    OvlanFirmware firmware;
    auto& fw = firmware.fw();
    g_location = reinterpret_cast<uint64_t>(area.data());
    g_last = g_location + last_offset;
    Protocol protocol{};
    protocol.tcg2.GetEventLog = tcg2_get_event_log;
    protocol.cc.GetEventLog = cc_get_event_log;
    if (tpm)
        fw.protocols().add(nullptr, EFI_TCG2_PROTOCOL_GUID, &protocol.tcg2);
    else
        fw.protocols().add(nullptr, EFI_CC_MEASUREMENT_PROTOCOL_GUID, &protocol.cc);
    if (final_table)
        fw.install_configuration_table(tpm ? EFI_TCG2_FINAL_EVENTS_TABLE_GUID : EFI_CC_FINAL_EVENTS_TABLE_GUID,
                                       final_area.data());

    event_log_publish();

    auto* table = static_cast<event_log_table*>(fw.configuration_table(EVENT_LOG_TABLE_GUID));
    if (!table)
        fuzz_fail("no copy of a log the firmware has");
    if (table->log_format != (g_refuse_agile ? EVENT_LOG_FORMAT_TCG_1_2 : EVENT_LOG_FORMAT_TCG_2))
        fuzz_fail("the copy names the wrong format");
    if (table->log_size > area.size() || memcmp(table->log, area.data(), table->log_size) != 0)
        fuzz_fail("the copy is not the log's first bytes");
    if (table->log_size < last_offset)
        fuzz_fail("the copy stops before the last entry");
    if (table->final_events_counted > table->log_size)
        fuzz_fail("more final events counted than the copy holds");
    if (!final_table && table->final_events_counted)
        fuzz_fail("final events counted without a final-events table");
    fw.install_configuration_table(EVENT_LOG_TABLE_GUID, nullptr);
    fw.memory().free_pool(table, nullptr);
    return 0;
}
