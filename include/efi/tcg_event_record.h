#pragma once
// The event records handed to HashLogExtendEvent: EFI_TCG2_EVENT for the TPM and
// EFI_CC_EVENT for the confidential-computing service, one layout whose register field
// holds the PCR or the measurement-register index. Both stubs build their EV_IPL and
// EV_EVENT_TAG records here, into a buffer of their own allocation:
//
//   offset 0  Size           the whole record
//          4  HeaderSize     14
//          8  HeaderVersion  1
//         10  PCRIndex       PCR or measurement register
//         14  EventType
//         18  event data     (a tagged event: taggedEventID, taggedEventDataSize, data)
//
// Header only and freestanding: the UKI stub links nothing of the kernel image.

#include <stddef.h>
#include <stdint.h>

#include "efi/protocols/cc_measurement.h"
#include "efi/protocols/tcg2.h"
#include "efi/tcg_event_log.h"

inline constexpr uint32_t TCG_EVENT_RECORD_HEAD_SIZE = offsetof(EFI_TCG2_EVENT, Event);
inline constexpr uint32_t TCG_TAGGED_EVENT_HEAD_SIZE = offsetof(EFI_TCG2_TAGGED_EVENT, taggedEventData);
static_assert(TCG_EVENT_RECORD_HEAD_SIZE == 18 && TCG_TAGGED_EVENT_HEAD_SIZE == 8);
static_assert(offsetof(EFI_CC_EVENT, Event) == TCG_EVENT_RECORD_HEAD_SIZE);
static_assert(sizeof(EFI_CC_EVENT_HEADER) == sizeof(EFI_TCG2_EVENT_HEADER));

namespace tcg_event_record_detail {

constexpr uint8_t* put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        *p++ = static_cast<uint8_t>(v >> (8 * i));
    return p;
}

constexpr uint8_t* put16(uint8_t* p, uint16_t v) {
    for (int i = 0; i < 2; i++)
        *p++ = static_cast<uint8_t>(v >> (8 * i));
    return p;
}

constexpr uint8_t* put_bytes(uint8_t* p, const uint8_t* data, uint32_t n) {
    for (uint32_t i = 0; i < n; i++)
        *p++ = data[i];
    return p;
}

constexpr uint8_t* put_head(uint8_t* p, uint32_t record_size, uint32_t register_index, uint32_t event_type) {
    p = put32(p, record_size);
    p = put32(p, sizeof(EFI_TCG2_EVENT_HEADER));
    p = put16(p, EFI_TCG2_EVENT_HEADER_VERSION);
    p = put32(p, register_index);
    return put32(p, event_type);
}

}  // namespace tcg_event_record_detail

// The size of a record with event_size bytes of event data, or of a tagged record with
// data_size bytes of tag data; false when it does not fit the 32-bit Size field.
constexpr bool tcg_event_record_size(size_t event_size, uint32_t* ret) {
    if (event_size > UINT32_MAX - TCG_EVENT_RECORD_HEAD_SIZE)
        return false;
    *ret = static_cast<uint32_t>(TCG_EVENT_RECORD_HEAD_SIZE + event_size);
    return true;
}

constexpr bool tcg_tagged_event_record_size(size_t data_size, uint32_t* ret) {
    if (data_size > UINT32_MAX - TCG_EVENT_RECORD_HEAD_SIZE - TCG_TAGGED_EVENT_HEAD_SIZE)
        return false;
    *ret = static_cast<uint32_t>(TCG_EVENT_RECORD_HEAD_SIZE + TCG_TAGGED_EVENT_HEAD_SIZE + data_size);
    return true;
}

// Writes a record into `record`, which holds the size that tcg_event_record_size gave
// for event_size.
inline void tcg_event_record_write(void* record, uint32_t register_index, uint32_t event_type, const void* event,
                                   uint32_t event_size) {
    using namespace tcg_event_record_detail;
    uint8_t* p = put_head(static_cast<uint8_t*>(record), TCG_EVENT_RECORD_HEAD_SIZE + event_size, register_index,
                          event_type);
    put_bytes(p, static_cast<const uint8_t*>(event), event_size);
}

// Writes an EV_EVENT_TAG record into `record`, which holds the size that
// tcg_tagged_event_record_size gave for data_size.
inline void tcg_tagged_event_record_write(void* record, uint32_t register_index, uint32_t tag, const void* data,
                                          uint32_t data_size) {
    using namespace tcg_event_record_detail;
    uint8_t* p = put_head(static_cast<uint8_t*>(record),
                          TCG_EVENT_RECORD_HEAD_SIZE + TCG_TAGGED_EVENT_HEAD_SIZE + data_size, register_index,
                          EV_EVENT_TAG);
    p = put32(p, tag);
    p = put32(p, data_size);
    put_bytes(p, static_cast<const uint8_t*>(data), data_size);
}
