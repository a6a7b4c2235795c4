/*
 * Extends measurement registers with image sections, the command line and tagged texts, and has
 * the firmware log each event. The untagged events go through tpm_log_ipl_event, which serves both
 * the confidential-computing protocol and the TPM where present; tagged events go to the TPM
 * alone. The protocols are looked up anew for every event, so no state is kept between calls.
 * Functions with a ret_measured argument clear it before anything else, and success with the flag
 * still false means there was no device to measure into.
 */
#include "boot/measure.h"

#include "boot/assert.h"
#include "boot/efi-globals.h"
#include "boot/efi-printf.h"
#include "boot/efi-string.h"
#include "boot/log.h"
#include "boot/ownership.h"
#include "boot/util.h"
#include "efi/guids.h"
#include "efi/protocols/cc_measurement.h"
#include "efi/tcg_event_record.h"

namespace {

// StructureVersion 1.0: the firmware filled the older layout, whose TPM-present flag is
// byte 10.
constexpr size_t TCG2_LEGACY_PRESENT_FLAG = 10;

EFI_CC_MEASUREMENT_PROTOCOL* cc_protocol_find()
{
    EFI_CC_MEASUREMENT_PROTOCOL* cc = nullptr;
    if (BS->LocateProtocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&cc)) !=
            EFI_SUCCESS ||
        !cc)
        return nullptr;
    EFI_CC_BOOT_SERVICE_CAPABILITY capability = {};
    // The caller states the size of its structure, which tells the firmware how much it may fill
    // in.
    capability.Size = sizeof capability;
    // The records built below use the TCG 2 layout, so a protocol that does not offer that log
    // format counts as absent.
    if (cc->GetCapability(cc, &capability) != EFI_SUCCESS ||
        !(capability.SupportedEventLogs & EFI_CC_EVENT_LOG_FORMAT_TCG_2))
        return nullptr;
    return cc;
}

// The UCS-2 description with its NUL, as event data.
uint32_t description_size(const char16_t* description)
{
    // The NUL is counted: "abc" gives 4 units and 8 bytes. The limit is tested by division because
    // the multiplication could wrap; above 2147483647 units the result is pinned to UINT32_MAX.
    size_t units = strlen16(description) + 1;
    // Descriptions are texts of this program or command lines of at most 4 GiB: a size
    // that does not fit 32 bits only makes the record too large below.
    return units > UINT32_MAX / sizeof(char16_t) ? UINT32_MAX : static_cast<uint32_t>(units * sizeof(char16_t));
}

// A pool record of the given event, or NULL when its size does not fit the record's
// 32-bit Size field.
uint8_t* ipl_event_record(uint32_t register_index, const char16_t* description)
{
    uint32_t n = description_size(description), size;
    if (!tcg_event_record_size(n, &size))
        return nullptr;
    // The caller owns the record and has to free it once the event is logged.
    auto* record = static_cast<uint8_t*>(xmalloc(size));
    tcg_event_record_write(record, register_index, EV_IPL, description, n);
    return record;
}

EFI_STATUS cc_log_ipl_event(EFI_CC_MEASUREMENT_PROTOCOL* cc, uint32_t pcrindex, uint64_t buffer, size_t buffer_size,
                            const char16_t* description)
{
    EFI_CC_MR_INDEX mr;
    // Confidential-computing guests have their own measurement registers, so the PCR number is
    // translated first, and the record must carry the translated index.
    if (cc->MapPcrToMrIndex(cc, pcrindex, &mr) != EFI_SUCCESS)
        return EFI_NOT_FOUND;
    PoolPtr<uint8_t> record(ipl_event_record(mr, description));
    if (!record)
        return EFI_BAD_BUFFER_SIZE;
    // The buffer is what gets hashed into the register; the record only describes it in the event
    // log. Passing a pointer as the address works because boot services run with memory
    // identity-mapped.
    return cc->HashLogExtendEvent(cc, 0, buffer, buffer_size, reinterpret_cast<EFI_CC_EVENT*>(record.get()));
}

EFI_STATUS tpm2_log_ipl_event(EFI_TCG2_PROTOCOL* tpm, uint32_t pcrindex, uint64_t buffer, size_t buffer_size,
                              const char16_t* description)
{
    PoolPtr<uint8_t> record(ipl_event_record(pcrindex, description));
    if (!record)
        return EFI_BAD_BUFFER_SIZE;
    return tpm->HashLogExtendEvent(tpm, 0, buffer, buffer_size, reinterpret_cast<EFI_TCG2_EVENT*>(record.get()));
}

}  // namespace

EFI_TCG2_PROTOCOL* tcg2_protocol_find()
{
    EFI_TCG2_PROTOCOL* tpm = nullptr;
    if (BS->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&tpm)) != EFI_SUCCESS || !tpm)
        return nullptr;
    EFI_TCG2_BOOT_SERVICE_CAPABILITY capability = {};
    capability.Size = sizeof capability;
    if (tpm->GetCapability(tpm, &capability) != EFI_SUCCESS)
        return nullptr;
    bool legacy = capability.StructureVersion.Major == 1 && capability.StructureVersion.Minor == 0;
    // Firmware with the older layout leaves its flag at a place where the newer structure keeps
    // something else. Both places are therefore read for version 1.0, and a protocol whose flags
    // are all zero is treated as having no TPM.
    bool present = capability.TPMPresentFlag ||
                   (legacy && reinterpret_cast<const uint8_t*>(&capability)[TCG2_LEGACY_PRESENT_FLAG]);
    return present ? tpm : nullptr;
}

EFI_STATUS tpm_log_ipl_event(uint32_t pcrindex, uint64_t buffer, size_t buffer_size, const char16_t* description,
                             bool* ret_measured)
{
    if (ret_measured)
        *ret_measured = false;
    // PCR_NONE turns measuring off: it succeeds, but the flag stays false.
    if (pcrindex == PCR_NONE)
        return EFI_SUCCESS;
    ASSERT(description);

    bool measured = false;
    // The two devices are independent, and one event may go to both. A failure on the first
    // returns before the second is tried.
    if (EFI_CC_MEASUREMENT_PROTOCOL* cc = cc_protocol_find()) {
        EFI_STATUS err = cc_log_ipl_event(cc, pcrindex, buffer, buffer_size, description);
        if (err != EFI_SUCCESS)
            return err;
        measured = true;
    }
    if (EFI_TCG2_PROTOCOL* tpm = tcg2_protocol_find()) {
        EFI_STATUS err = tpm2_log_ipl_event(tpm, pcrindex, buffer, buffer_size, description);
        if (err != EFI_SUCCESS)
            return err;
        measured = true;
    }
    // Set only after every device found has accepted the event, so an error on either leaves it
    // false.
    if (ret_measured)
        *ret_measured = measured;
    return EFI_SUCCESS;
}

EFI_STATUS tpm_log_ipl_event_ascii(uint64_t buffer, size_t buffer_size, const char* description, bool* ret_measured)
{
    if (ret_measured)
        *ret_measured = false;
    // The converted text has to outlive the call below, which PoolPtr ensures. It serves only as
    // the description; the bytes hashed are still the caller's buffer.
    PoolPtr<char16_t> text(description ? utf8_to_str16_dup(description, strlen8(description)) : nullptr);
    return tpm_log_ipl_event(PCR_KERNEL_IMAGE, buffer, buffer_size, text.get(), ret_measured);
}

EFI_STATUS tpm_log_load_options(const char16_t* cmdline, bool* ret_measured)
{
    if (ret_measured)
        *ret_measured = false;
    ASSERT(cmdline);
    // The command line is both the hashed data and the log description. The hash covers the
    // terminating NUL, so "a" is measured as 4 bytes, and anyone predicting the PCR value must
    // include it.
    EFI_STATUS err = tpm_log_ipl_event(PCR_KERNEL_PARAMETERS, reinterpret_cast<uintptr_t>(cmdline),
                                       (strlen16(cmdline) + 1) * sizeof(char16_t), cmdline, ret_measured);
    if (err != EFI_SUCCESS)
        log_error_status(err, "Unable to add load options (i.e. kernel command) line measurement to PCR %i: %m",
                         PCR_KERNEL_PARAMETERS);
    return err;
}

EFI_STATUS tpm_log_tagged_event(uint64_t buffer, size_t buffer_size, uint32_t event_id, const char16_t* description,
                                bool* ret_measured)
{
    if (ret_measured)
        *ret_measured = false;
    ASSERT(description);

    EFI_TCG2_PROTOCOL* tpm = tcg2_protocol_find();
    // Having no TPM is not an error here; callers learn from the flag that nothing was recorded.
    if (!tpm)
        return EFI_SUCCESS;

    // Tagged records have a layout of their own, with the event ID kept beside the description, so
    // they are sized and written by separate helpers. A size that does not fit is refused before
    // anything is allocated.
    uint32_t n = description_size(description), size;
    if (!tcg_tagged_event_record_size(n, &size))
        return EFI_BAD_BUFFER_SIZE;
    PoolPtr<uint8_t> record(static_cast<uint8_t*>(xmalloc(size)));
    tcg_tagged_event_record_write(record.get(), PCR_KERNEL_PARAMETERS, event_id, description, n);
    EFI_STATUS err =
        tpm->HashLogExtendEvent(tpm, 0, buffer, buffer_size, reinterpret_cast<EFI_TCG2_EVENT*>(record.get()));
    if (err != EFI_SUCCESS)
        return err;
    if (ret_measured)
        *ret_measured = true;
    return EFI_SUCCESS;
}

void measure_profile(uint32_t profile, int* parameters_measured)
{
    // The profile is measured as decimal text, not as a binary number: 3 becomes "3" with its NUL,
    // 4 bytes. The same text describes the event.
    PoolPtr<char16_t> text(str16_printf_alloc("%u", profile));
    // Needs no initial value, because tpm_log_tagged_event clears it before its first return.
    bool measured;
    // The status only says why nothing was measured; the flag records it.
    tpm_log_tagged_event(reinterpret_cast<uintptr_t>(text.get()), (strlen16(text.get()) + 1) * sizeof(char16_t),
                         PROFILE_EVENT_TAG_ID, text.get(), &measured);
    combine_measured_flag(parameters_measured, measured);
}

int measure_sections(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                     const pe_section_vector sections[_UNIFIED_SECTION_MAX + 1])
{
    ASSERT(loaded_image);

    // Stays -1 when no section is present, which keeps "nothing to measure" apart from the results
    // combined below.
    int sections_measured = -1;
    // The order is that of the section enum, not of the image. Extending a PCR depends on order,
    // so rearranging the enum changes the resulting value even for the same image.
    for (size_t i = 0; i < _UNIFIED_SECTION_MAX; i++) {
        // The signature covers the other sections' measurements; it cannot cover itself.
        if (i == UNIFIED_SECTION_PCRSIG)
            continue;
        // Empty for a section that was not found (memory size 0).
        ByteView contents = pe_section_view(loaded_image, sections[i]);
        // An absent section adds neither its name nor its contents, so it leaves no trace in the
        // PCR.
        if (!contents.data)
            continue;
        const char* name = unified_sections[i];

        // Statuses are not looked at: only the flags count.
        bool name_measured, contents_measured;
        // The name goes in before the contents, as an event of its own and with its NUL, which
        // ties the bytes that follow to their section. Identical contents under another name thus
        // give a different PCR value.
        tpm_log_ipl_event_ascii(reinterpret_cast<uintptr_t>(name), strlen8(name) + 1, name, &name_measured);
        tpm_log_ipl_event_ascii(reinterpret_cast<uintptr_t>(contents.data), contents.size, name,
                                &contents_measured);
        // A section counts as measured only if both of its events were.
        combine_measured_flag(&sections_measured, name_measured && contents_measured);
    }
    return sections_measured;
}
