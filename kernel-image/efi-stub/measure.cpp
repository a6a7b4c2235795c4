/*
 * Hashes a buffer into a measurement register and logs a tagged event that names it. The TPM
 * service is tried first and the confidential-computing one only when that is missing; either gets
 * a record built from the table entry that the index selects. The status is returned, and a
 * failure other than a missing service also prints a warning.
 */
#include "measure.h"

#include <efi/guids.h>
#include <efi/protocols/cc_measurement.h>
#include <efi/protocols/tcg2.h>
#include <efi/tcg_event_record.h>

#include "efi32.h"
#include "firmware.h"
#include "print.h"

namespace {

struct tagged_event_entry {
    uint32_t pcr;
    uint32_t event_id;
    // Counts the terminating NUL: "Ovlan initrd" has 12 characters, so its entry says 13.
    uint32_t description_size;
    char description[52];
};
static_assert(sizeof(tagged_event_entry) == 64);

// Indexed directly by tagged_event_index, so the rows must stay in the enum's order: 0 initrd, 1
// load options.
constexpr tagged_event_entry tagged_event_table[] = {
    {9, STUB_INITRD_EVENT_TAG_ID, 13, "Ovlan initrd"},
    {9, STUB_LOAD_OPTIONS_EVENT_TAG_ID, 26, "LOADED_IMAGE::LoadOptions"},
};

}  // namespace

EFI_STATUS tagged_event_measure(const void* data, uint64_t size, tagged_event_index index)
{
    const tagged_event_entry& e = tagged_event_table[index];
    void* tcg2 = nullptr;
    void* cc = nullptr;
    // The TPM takes the PCR number as it is; for the other service MapPcrToMrIndex overwrites it
    // with that service's register number.
    uint32_t register_index = e.pcr;
    EFI_STATUS status;
    if (bs::locate_protocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &tcg2) != EFI_SUCCESS || !tcg2) {
        // Null marks the TPM as absent: the later test on tcg2 picks the service to call.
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

    uint32_t record_size;
    tcg_tagged_event_record_size(e.description_size, &record_size);  // a table entry: always fits
    uint8_t* event = nullptr;
    status = pool_alloc(EfiLoaderData, record_size, &event);
    if (status == EFI_SUCCESS) {
        // Both services take the same record.
        tcg_tagged_event_record_write(event, register_index, e.event_id, e.description, e.description_size);

        // The service hashes these bytes; the record only describes them in the event log.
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
