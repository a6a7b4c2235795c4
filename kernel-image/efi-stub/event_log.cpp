/*
 * Copies the firmware's measurement log into a configuration table for the kernel proper, and
 * requests a memory overwrite through a firmware variable. event_log_publish finds the log, sizes
 * it, copies it and installs the table. The firmware reports where the last entry starts, not
 * where it ends, so the size depends on working out that entry's own length. In the crypto-agile
 * format this takes the digest sizes listed in the log's header event, which is why the header is
 * parsed before any other entry. Size functions return 0 for what they cannot compute. Everything
 * here needs boot services, so it must run before ExitBootServices.
 */
#include "event_log.h"

#include <efi/guids.h>
#include <efi/protocols/cc_measurement.h>
#include <efi/protocols/tcg2.h>
#include <efi/runtime_services.h>
#include <efi/tcg_event_log.h>

#include "../decompressor/memory_ops.h"
#include "efi32.h"
#include "firmware.h"
#include "helpers.h"
#include "owners.h"
#include "print.h"

namespace {

constexpr char16_t MOR_VARIABLE[] = u"MemoryOverwriteRequestControl";
constexpr uint32_t MOR_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint8_t SPEC_ID_SIGNATURE[16] = "Spec ID Event03";
constexpr size_t SPEC_ID_AT = sizeof(TCG_PCR_EVENT);
constexpr size_t ALGORITHM_COUNT_AT = SPEC_ID_AT + offsetof(TCG_EfiSpecIDEventStruct, numberOfAlgorithms);
constexpr size_t ALGORITHMS_AT = SPEC_ID_AT + sizeof(TCG_EfiSpecIDEventStruct);
// The packed table's log begins at offset 9, so 12 covers the head and leaves three bytes after
// the log, which stay zero.
constexpr uint32_t EVENT_LOG_TABLE_HEAD = 12;

// Everything from address to the top of the address space: the reads of the
// record walks bound themselves.
ByteView from(uint64_t address)
{
    // The length is the highest address minus the given one, so the end of the view cannot wrap
    // past zero.
    return ByteView(reinterpret_cast<const void*>(static_cast<uintptr_t>(address)),
                    static_cast<size_t>(~static_cast<uintptr_t>(0) - static_cast<uintptr_t>(address)));
}

// Linear search of the header's pairs, id at byte 0 and digest size at byte 2 of each. With
// duplicate ids the first wins; an unlisted id gives false and leaves *size as it was.
bool digest_size(const spec_id_algorithms& algorithms, uint16_t id, uint16_t* size)
{
    for (uint32_t i = 0; i < algorithms.count; i++) {
        uint16_t pair_id = 0;
        algorithms.pairs.read(i * sizeof(TCG_EfiSpecIdEventAlgorithmSize), &pair_id);
        if (pair_id == id)
            return algorithms.pairs.read(i * sizeof(TCG_EfiSpecIdEventAlgorithmSize) + 2, size);
    }
    return false;
}

// Where the firmware keeps its log, as GetEventLog answered.
struct firmware_log {
    // Zero means no log, even when the call itself succeeded.
    uint64_t location = 0;
    // Start address of the last entry, not the end of the log; equal to location when there is one
    // entry.
    uint64_t last = 0;
    uint8_t format = 0;
    // Stays null for a TCG 1.2 log, which makes event_log_publish skip counting final events.
    const void* final_table = nullptr;
};

EFI_STATUS tcg2_get_event_log(void* tcg2, uint32_t format, firmware_log* log)
{
    BOOLEAN truncated = 0;
    // Both addresses are 64 bits wide in either firmware layout, so they go without out32.
    return fw::call(FW_FN(tcg2, EFI_TCG2_PROTOCOL, EFI_TCG2_PROTOCOL32, GetEventLog),
                    static_cast<EFI_TCG2_PROTOCOL*>(tcg2), format, &log->location, &log->last, &truncated);
}

// The TPM's log (crypto-agile first, else TCG 1.2), else the
// confidential-computing one; false when there is none.
bool firmware_log_find(firmware_log* log)
{
    void* protocol = nullptr;
    EFI_STATUS status;
    // The confidential-computing protocol is tried only when TCG2 is absent. A TCG2 protocol
    // without a log in either format ends the search with false.
    if (bs::locate_protocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &protocol) == EFI_SUCCESS && protocol) {
        status = tcg2_get_event_log(protocol, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log);
        if (status == EFI_SUCCESS && log->location) {
            log->format = EVENT_LOG_FORMAT_TCG_2;
            log->final_table = config_table_find(&EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
        } else {
            *log = {};
            // The record was cleared first, so no address from the crypto-agile attempt can pass
            // the final check.
            status = tcg2_get_event_log(protocol, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, log);
            log->format = EVENT_LOG_FORMAT_TCG_1_2;
        }
    } else {
        protocol = nullptr;
        if (bs::locate_protocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr, &protocol) != EFI_SUCCESS || !protocol)
            return false;
        BOOLEAN truncated = 0;
        status = fw::call(FW_FN(protocol, EFI_CC_MEASUREMENT_PROTOCOL, EFI_CC_MEASUREMENT_PROTOCOL32, GetEventLog),
                          static_cast<EFI_CC_MEASUREMENT_PROTOCOL*>(protocol), EFI_CC_EVENT_LOG_FORMAT_TCG_2,
                          &log->location, &log->last, &truncated);
        log->format = EVENT_LOG_FORMAT_TCG_2;
        log->final_table = config_table_find(&EFI_CC_FINAL_EVENTS_TABLE_GUID);
    }
    return status == EFI_SUCCESS && log->location;
}

// The header event of the crypto-agile log at location: before the last
// entry, or the last entry itself.
bool log_header_read(uint64_t location, uint64_t last, spec_id_algorithms* algorithms)
{
    if (last < location)
        return false;
    // The header must end before a separate last entry begins. When it is itself the last entry no
    // end is known, and its own size field bounds it.
    ByteView region = last == location ? from(location) : from(location).sub(0, static_cast<size_t>(last - location));
    return spec_id_header_read(region, algorithms);
}

}  // namespace

bool spec_id_header_read(ByteView region, spec_id_algorithms* out)
{
    uint32_t pcr = 1, type = 0, event_size = 0, count = 0;
    // PCR 0 with type EV_NO_ACTION marks the header event. pcr starts at 1 so that its initial
    // value cannot pass for a match.
    if (!region.read(offsetof(TCG_PCR_EVENT, PCRIndex), &pcr) || pcr != 0 ||
        !region.read(offsetof(TCG_PCR_EVENT, EventType), &type) || type != EV_NO_ACTION ||
        !region.read(offsetof(TCG_PCR_EVENT, EventSize), &event_size))
        return false;
    ByteView header = region.sub(0, static_cast<size_t>(sizeof(TCG_PCR_EVENT)) + event_size);
    // The fixed part must be present: the raw accesses to header.data and the subtraction from
    // header.size below depend on it.
    if (!header.has(ALGORITHMS_AT, 0))
        return false;
    // An EV_NO_ACTION event is not extended into a PCR, so its digest field has to be all zero.
    for (size_t i = 0; i < sizeof(TCG_PCR_EVENT::Digest); i++)
        if (header.data[offsetof(TCG_PCR_EVENT, Digest) + i] != 0)
            return false;
    if (OVLAN_LIBC(memcmp)(header.data + SPEC_ID_AT, SPEC_ID_SIGNATURE, sizeof SPEC_ID_SIGNATURE) != 0)
        return false;
    header.read(ALGORITHM_COUNT_AT, &count);
    // The algorithm table lies inside the header event, so the count is bounded by the log.
    if (count == 0 || count > (header.size - ALGORITHMS_AT) / sizeof(TCG_EfiSpecIdEventAlgorithmSize))
        return false;
    // The count was checked by division, so this product stays within the header: with 8 bytes
    // after the fixed part, two 4-byte pairs pass and three are refused. out is written only once
    // every check has passed.
    out->pairs = header.sub(ALGORITHMS_AT, count * sizeof(TCG_EfiSpecIdEventAlgorithmSize));
    out->count = count;
    out->header_size = header.size;
    return true;
}

uint32_t tcg2_event_size(ByteView event, const spec_id_algorithms& algorithms)
{
    uint32_t count = 0, type = 0, event_size = 0;
    // Each event carries one digest per algorithm in the header, so a different count means this
    // is not a valid entry.
    if (!event.read(offsetof(TCG_PCR_EVENT2_HEAD, Count), &count) || count != algorithms.count ||
        !event.read(offsetof(TCG_PCR_EVENT2_HEAD, EventType), &type))
        return 0;
    size_t at = sizeof(TCG_PCR_EVENT2_HEAD);
    for (uint32_t i = 0; i < count; i++) {
        uint16_t id = 0, size = 0;
        // The event stores just the algorithm id before each digest; the length comes from the
        // header. SHA-1 takes 2 + 20 = 22 bytes and SHA-256 takes 2 + 32 = 34.
        if (!event.read(at, &id) || !digest_size(algorithms, id, &size) || !event.has(at, 2u + size))
            return 0;
        at += 2u + size;
    }
    if (!event.read(at, &event_size) || (type == 0 && event_size == 0))
        return 0;
    // The 4 is the size field itself. The event data is not checked against the view, so a caller
    // with a bounded view compares the result, as final_events_bytes does.
    uint64_t total = static_cast<uint64_t>(at) + 4 + event_size;
    return total > UINT32_MAX ? 0 : static_cast<uint32_t>(total);
}

uint32_t event_log_bytes(uint64_t location, uint64_t last, uint8_t format)
{
    // The firmware reports a last entry of 0 for an empty log.
    if (!last || last < location)
        return 0;
    uint64_t last_size = 0;
    if (format == EVENT_LOG_FORMAT_TCG_1_2) {
        uint32_t event_size = 0;
        // A TCG 1.2 entry has one fixed-size digest, so its length is the head plus the event
        // data.
        if (from(last).read(offsetof(TCG_PCR_EVENT, EventSize), &event_size))
            last_size = static_cast<uint64_t>(sizeof(TCG_PCR_EVENT)) + event_size;
    } else {
        spec_id_algorithms algorithms;
        if (!log_header_read(location, last, &algorithms))
            last_size = 0;
        else if (last == location)
            last_size = algorithms.header_size;  // the header is the only entry
        else
            last_size = tcg2_event_size(from(last), algorithms);
    }
    // A last entry whose size cannot be computed is left out of the copy.
    uint64_t total = last - location + last_size;
    // Example: location 0x1000, last 0x1400 and a last entry of 0x60 bytes give 0x460. A total
    // beyond 32 bits gives 0, and the table is then published without entries.
    return total > UINT32_MAX ? 0 : static_cast<uint32_t>(total);
}

uint32_t final_events_bytes(const void* table, const spec_id_algorithms& algorithms, uint32_t limit)
{
    uint64_t number = 0;
    ByteView(table, sizeof(EFI_TCG2_FINAL_EVENTS_TABLE)).read(offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents),
                                                            &number);
    // A count whose low 32 bits are negative as a signed number, such as 0xFFFFFFFF, runs no
    // iterations.
    int32_t count = static_cast<int32_t>(number);
    ByteView events(static_cast<const uint8_t*>(table) + sizeof(EFI_TCG2_FINAL_EVENTS_TABLE), limit);
    uint32_t total = 0;
    for (int32_t i = 0; i < count; i++) {
        // An event must end inside the copy's events, not only begin there.
        uint32_t size = tcg2_event_size(events.sub(total, events.size - total), algorithms);
        // Comparing with the space left keeps total within limit. With limit 100 and events of 60
        // and 50 bytes, the second exceeds the remaining 40 and the result is 60.
        if (!size || size > events.size - total)
            break;
        total += size;
    }
    return total;
}

void mor_request_set()
{
    UINTN size = 0;
    // A zero-size read probes for the variable: if it exists the firmware answers that the buffer
    // is too small, so just EFI_NOT_FOUND means the platform lacks it.
    if (rt::get_variable(MOR_VARIABLE, &MEMORY_ONLY_RESET_CONTROL_GUID, nullptr, &size, nullptr) == EFI_NOT_FOUND)
        return;
    uint8_t request = 1;
    rt::set_variable(MOR_VARIABLE, &MEMORY_ONLY_RESET_CONTROL_GUID, MOR_ATTRIBUTES, 1, &request);
}

void event_log_publish(TableOwner* installed)
{
    firmware_log log;
    if (!firmware_log_find(&log))
        return;
    uint32_t log_size = event_log_bytes(log.location, log.last, log.format);

    event_log_table* table = nullptr;
    // ACPI reclaim memory is kept across ExitBootServices, so the kernel proper can still read the
    // table.
    if (pool_alloc(EfiACPIReclaimMemory, static_cast<uint64_t>(log_size) + EVENT_LOG_TABLE_HEAD, &table) !=
        EFI_SUCCESS) {
        stub_print(STUB_ERROR "ERROR: Unable to allocate memory for event log\n");
        return;
    }

    // Final events that the firmware already held are also in the copy: they
    // cannot be more than the copy's own events.
    uint32_t final_counted = 0;
    spec_id_algorithms algorithms;
    // The subtraction cannot go below zero: the header is either the whole log or ends no later
    // than last, and log_size reaches at least that far.
    if (log.final_table && log_size && log_header_read(log.location, log.last, &algorithms))
        final_counted = final_events_bytes(log.final_table, algorithms,
                                           log_size - static_cast<uint32_t>(algorithms.header_size));

    OVLAN_LIBC(memset)(table, 0, static_cast<size_t>(log_size) + EVENT_LOG_TABLE_HEAD);
    table->log_size = log_size;
    table->final_events_counted = final_counted;
    table->log_format = log.format;
    OVLAN_LIBC(memcpy)(table->log, reinterpret_cast<const void*>(static_cast<uintptr_t>(log.location)), log_size);
    // Once installed, the table must outlive this function. It is freed here only if the firmware
    // refused it; otherwise it passes to installed, when given.
    if (bs::install_configuration_table(&EVENT_LOG_TABLE_GUID, table) != EFI_SUCCESS)
        bs::free_pool(table);
    else if (installed)
        installed->own(&EVENT_LOG_TABLE_GUID, table);
}
