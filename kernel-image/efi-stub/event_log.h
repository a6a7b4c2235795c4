#pragma once
// The memory-overwrite request and the copy of the firmware's event log.
#include <stddef.h>
#include <stdint.h>

#include <korvane/byte_view.h>

class TableOwner;

// Sets "MemoryOverwriteRequestControl" to 1 where the platform has it.
void mor_request_set();
// Copies the TPM's (or the confidential-computing) event log into the
// EVENT_LOG_TABLE_GUID configuration table; never fails the start. installed,
// when given, owns the table.
void event_log_publish(TableOwner* installed = nullptr);

// The configuration table the kernel proper reads the log from.
struct [[gnu::packed]] event_log_table {
    uint32_t log_size;
    uint32_t final_events_counted;
    uint8_t log_format;  // EVENT_LOG_FORMAT_*
    uint8_t log[];
};
static_assert(offsetof(event_log_table, log_size) == 0);
static_assert(offsetof(event_log_table, final_events_counted) == 4);
static_assert(offsetof(event_log_table, log_format) == 8);
static_assert(offsetof(event_log_table, log) == 9);

inline constexpr uint8_t EVENT_LOG_FORMAT_TCG_1_2 = 1;
inline constexpr uint8_t EVENT_LOG_FORMAT_TCG_2 = 2;

// The algorithm table of a crypto-agile log's header event.
struct spec_id_algorithms {
    ByteView pairs;  // count {u16 algorithm id, u16 digest size} pairs
    uint32_t count;
    size_t header_size;  // bytes of the header event
};

// Reads the header event at the start of region; false when it is no valid
// "Spec ID Event03" header lying wholly inside region with its algorithm table.
bool spec_id_header_read(ByteView region, spec_id_algorithms* out);
// Bytes of the TCG_PCR_EVENT2 at the start of event, read within the view;
// 0 when it does not follow the header's algorithms, is empty (type and size
// 0), or its size does not fit 32 bits.
uint32_t tcg2_event_size(ByteView event, const spec_id_algorithms& algorithms);
// Bytes of the log from location through its last entry: 0 without a last
// entry; only the bytes before the last entry when its size cannot be computed.
uint32_t event_log_bytes(uint64_t location, uint64_t last, uint8_t format);
// Bytes of the first events of a final-events table (at most count of them,
// a signed 32-bit number) that fit within limit bytes; the walk ends at the
// first event whose size cannot be computed.
uint32_t final_events_bytes(const void* table, const spec_id_algorithms& algorithms, uint32_t limit);
