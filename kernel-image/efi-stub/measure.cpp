#include "measure.h"

#include <efi/guids.h>
#include <efi/protocols/cc_measurement.h>
#include <efi/protocols/tcg2.h>

#include "../decompressor/memory_ops.h"
#include "efi32.h"
#include "firmware.h"
#include "print.h"

namespace {

constexpr uint32_t EVENT_HEAD_SIZE = offsetof(EFI_TCG2_EVENT, Event);
constexpr uint32_t TAG_HEAD_SIZE = offsetof(EFI_TCG2_TAGGED_EVENT, taggedEventData);

struct tagged_event_entry {
    uint32_t pcr;
    uint32_t event_id;
    uint32_t description_size;
    char description[52];
};
static_assert(sizeof(tagged_event_entry) == 64);

constexpr tagged_event_entry tagged_event_table[] = {
    {9, STUB_INITRD_EVENT_TAG_ID, 13, "Ovlan initrd"},
    {9, STUB_LOAD_OPTIONS_EVENT_TAG_ID, 26, "LOADED_IMAGE::LoadOptions"},
};

void put32(uint8_t* p, uint32_t v)
{
    OVLAN_LIBC(memcpy)(p, &v, sizeof v);
}

void put16(uint8_t* p, uint16_t v)
{
    OVLAN_LIBC(memcpy)(p, &v, sizeof v);
}

}  // namespace

EFI_STATUS tagged_event_measure(const void* data, uint64_t size, tagged_event_index index)
{
    const tagged_event_entry& e = tagged_event_table[index];
    void* tcg2 = nullptr;
    void* cc = nullptr;
    uint32_t register_index = e.pcr;
    EFI_STATUS status;
    if (bs::locate_protocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &tcg2) != EFI_SUCCESS || !tcg2) {
        tcg2 = nullptr;
        if (bs::locate_protocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr, &cc) != EFI_SUCCESS || !cc)
            return EFI_UNSUPPORTED;
        status = fw::call(FW_FN(cc, EFI_CC_MEASUREMENT_PROTOCOL, EFI_CC_MEASUREMENT_PROTOCOL32, MapPcrToMrIndex),
                          static_cast<EFI_CC_MEASUREMENT_PROTOCOL*>(cc), e.pcr, &register_index);
        if (status != EFI_SUCCESS) {
            stub_print(STUB_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", static_cast<int>(index),
                       status);
            return status;
        }
    }

    uint32_t record_size = EVENT_HEAD_SIZE + TAG_HEAD_SIZE + e.description_size;
    uint8_t* event = nullptr;
    status = pool_alloc(EfiLoaderData, record_size, &event);
    if (status == EFI_SUCCESS) {
        // Both services take the same record: size, header (size, version,
        // register, type), then the tagged event.
        put32(event, record_size);
        put32(event + 4, sizeof(EFI_TCG2_EVENT_HEADER));
        put16(event + 8, EFI_TCG2_EVENT_HEADER_VERSION);
        put32(event + 10, register_index);
        put32(event + 14, EV_EVENT_TAG);
        put32(event + EVENT_HEAD_SIZE, e.event_id);
        put32(event + EVENT_HEAD_SIZE + 4, e.description_size);
        OVLAN_LIBC(memcpy)(event + EVENT_HEAD_SIZE + TAG_HEAD_SIZE, e.description, e.description_size);

        auto address = fw::wide(reinterpret_cast<uintptr_t>(data));
        if (tcg2)
            status = fw::call(FW_FN(tcg2, EFI_TCG2_PROTOCOL, EFI_TCG2_PROTOCOL32, HashLogExtendEvent),
                              static_cast<EFI_TCG2_PROTOCOL*>(tcg2), fw::wide(0), address, fw::wide(size),
                              reinterpret_cast<EFI_TCG2_EVENT*>(event));
        else
            status = fw::call(FW_FN(cc, EFI_CC_MEASUREMENT_PROTOCOL, EFI_CC_MEASUREMENT_PROTOCOL32, HashLogExtendEvent),
                              static_cast<EFI_CC_MEASUREMENT_PROTOCOL*>(cc), fw::wide(0), address, fw::wide(size),
                              reinterpret_cast<EFI_CC_EVENT*>(event));
        bs::free_pool(event);
    }
    if (status != EFI_SUCCESS)
        stub_print(STUB_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", static_cast<int>(index),
                   status);
    return status;
}
