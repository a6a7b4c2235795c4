/*
 * Implements a fake TPM behind the TCG2 protocol's table of C function pointers. Each entry point
 * names its Service for the call record; the implemented ones then recover the owning Tpm from the
 * protocol pointer and forward to it. A measurement is first validated and copied by
 * capture_event, then hashed for each enabled bank, folded into the PCR, logged unless the caller
 * asked for extend only, and kept in events_. install has to run before measurements or log
 * queries, because it creates the log and stores the options that the other methods consult.
 */
#include "fake_firmware/tcg2.h"

#include <stdio.h>
#include <string.h>

#include "efi/guids.h"
#include "fake_firmware/pe.h"
#include "fake_firmware/text.h"

namespace fake_firmware {

namespace {

constexpr UINT32 kPcrs = 24;
// Upper bound of 1,048,576 bytes for a whole event record. The size comes from the caller and
// decides how much is read, so it is checked before any event data is touched.
constexpr size_t kMaxEvent = 1 << 20;

// In these entries the bool and the status are what sweep_failures reads as failable and failure:
// whether a call becomes a failure point, and what it returns then unless the sweep overrides the
// status.
const Service kGetCapability{"Tcg2.GetCapability", Category::Boot, true, EFI_DEVICE_ERROR};
const Service kGetEventLog{"Tcg2.GetEventLog", Category::Boot, true, EFI_INVALID_PARAMETER};
const Service kHashLogExtendEvent{"Tcg2.HashLogExtendEvent", Category::Boot, true, EFI_DEVICE_ERROR};
const Service kSubmitCommand{"Tcg2.SubmitCommand", Category::Boot, true, EFI_DEVICE_ERROR};
const Service kGetActivePcrBanks{"Tcg2.GetActivePcrBanks", Category::Boot, true, EFI_DEVICE_ERROR};
const Service kSetActivePcrBanks{"Tcg2.SetActivePcrBanks", Category::Boot, true, EFI_DEVICE_ERROR};
const Service kGetResultOfSetActivePcrBanks{"Tcg2.GetResultOfSetActivePcrBanks", Category::Boot, true,
                                            EFI_DEVICE_ERROR};

// "PCR 12, type 0x6, tag 0x8f3b22ed" or "PCR 12, type 0xd, Credentials initrd": what a
// measurement is, for its call record.
std::string event_detail(const EFI_TCG2_EVENT* e) {
    // The event is described before capture_event has validated it, so null and impossible sizes
    // must be handled here too. The lower bound also keeps the subtraction for data from wrapping.
    if (!e || e->Size < offsetof(EFI_TCG2_EVENT, Event) || e->Size > kMaxEvent)
        return "no event";
    char head[64];
    snprintf(head, sizeof head, "PCR %u, type %#x", e->Header.PCRIndex, e->Header.EventType);
    std::string out = head;
    size_t data = e->Size - offsetof(EFI_TCG2_EVENT, Event);
    // A tagged event starts with a 32-bit tag. memcpy is used because the event bytes need not be
    // aligned for a UINT32.
    if (e->Header.EventType == 6 && data >= 4) {
        UINT32 tag;
        memcpy(&tag, e->Event, 4);
        snprintf(head, sizeof head, ", tag %#x", tag);
        out += head;
    } else if (e->Header.EventType == 0xD) {
        std::u16string text;
        // The text is UTF-16, low byte first: bytes 43 00 72 00 give "Cr". It ends at a NUL or at
        // the end of the data, and an odd last byte is ignored.
        for (size_t i = 0; i + 1 < data; i += 2) {
            char16_t c = static_cast<char16_t>(e->Event[i] | e->Event[i + 1] << 8);
            if (!c)
                break;
            text += c;
        }
        out += ", " + to_utf8(text);
    }
    return out;
}

EFI_STATUS EFIAPI tcg2_get_capability(EFI_TCG2_PROTOCOL* This, EFI_TCG2_BOOT_SERVICE_CAPABILITY* ProtocolCapability) {
    FAKE_FW_ENTER(kGetCapability);
    if (!This)
        return EFI_INVALID_PARAMETER;
    return Tpm::from(This).get_capability(ProtocolCapability);
}
EFI_STATUS EFIAPI tcg2_get_event_log(EFI_TCG2_PROTOCOL* This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                EFI_PHYSICAL_ADDRESS* EventLogLocation, EFI_PHYSICAL_ADDRESS* EventLogLastEntry,
                                BOOLEAN* EventLogTruncated) {
    FAKE_FW_ENTER(kGetEventLog);
    if (!This)
        return EFI_INVALID_PARAMETER;
    return Tpm::from(This).get_event_log(EventLogFormat, EventLogLocation, EventLogLastEntry, EventLogTruncated);
}
EFI_STATUS EFIAPI tcg2_hash_log_extend_event(EFI_TCG2_PROTOCOL* This, UINT64 Flags, EFI_PHYSICAL_ADDRESS DataToHash,
                                        UINT64 DataToHashLen, EFI_TCG2_EVENT* EfiTcgEvent) {
    FAKE_FW_ENTER_ABOUT(kHashLogExtendEvent, event_detail(EfiTcgEvent));
    if (!This)
        return EFI_INVALID_PARAMETER;
    return Tpm::from(This).hash_log_extend(Flags, DataToHash, DataToHashLen, EfiTcgEvent);
}
EFI_STATUS EFIAPI tcg2_submit_command(EFI_TCG2_PROTOCOL* This, UINT32 InputParameterBlockSize, UINT8* InputParameterBlock,
                                 UINT32 OutputParameterBlockSize, UINT8* OutputParameterBlock) {
    FAKE_FW_ENTER(kSubmitCommand);
    if (!This)
        return EFI_INVALID_PARAMETER;
    return Tpm::from(This).submit(InputParameterBlockSize, InputParameterBlock, OutputParameterBlockSize,
                                  OutputParameterBlock);
}
EFI_STATUS EFIAPI tcg2_get_active_pcr_banks(EFI_TCG2_PROTOCOL* This, UINT32* ActivePcrBanks) {
    FAKE_FW_ENTER(kGetActivePcrBanks);
    if (!This)
        return EFI_INVALID_PARAMETER;
    return Tpm::from(This).active_banks(ActivePcrBanks);
}
EFI_STATUS EFIAPI tcg2_set_active_pcr_banks(EFI_TCG2_PROTOCOL*, UINT32) {
    FAKE_FW_ENTER(kSetActivePcrBanks);
    // Besides returning the error, the call is noted as unsupported so that a test can find out
    // the code relied on it.
    active().calls().note_unsupported();
    return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI tcg2_get_result_of_set_active_pcr_banks(EFI_TCG2_PROTOCOL*, UINT32*, UINT32*) {
    FAKE_FW_ENTER(kGetResultOfSetActivePcrBanks);
    active().calls().note_unsupported();
    return EFI_UNSUPPORTED;
}

}  // namespace

// Checks a caller's event record and copies it together with the measured data. The PE flag and
// the register check are parameters, so the same code can serve callers whose flag bit or register
// range differs. On any error neither out nor ranges has been changed. For plain data the range
// points into the caller's buffer, not into the copy, so it must be hashed while that buffer is
// still valid.
EFI_STATUS capture_event(const void* event, UINT64 flags, UINT64 pe_flag, EFI_PHYSICAL_ADDRESS data, UINT64 size,
                         bool (*register_ok)(UINT32), MeasuredEvent* out,
                         std::vector<std::pair<const void*, size_t>>* ranges) {
    if (!event)
        return EFI_INVALID_PARAMETER;
    UINT32 record_size = 0, header_size = 0;
    UINT16 version = 0;
    const uint8_t* p = static_cast<const uint8_t*>(event);
    // The record is packed: size at byte 0, header size at 4, version at 8, register index at 10,
    // event type at 14, data from 18. The index is not aligned to four bytes, hence memcpy instead
    // of reading through a struct pointer.
    memcpy(&record_size, p, 4);
    memcpy(&header_size, p + 4, 4);
    memcpy(&version, p + 8, 2);
    if (header_size != sizeof(EFI_TCG2_EVENT_HEADER) || version != EFI_TCG2_EVENT_HEADER_VERSION)
        return EFI_INVALID_PARAMETER;
    // The header size is known to be right here, so the smallest record is 4 + 14 = 18 bytes, an
    // event without data. The later begin() + 18 depends on this.
    if (record_size < 4 + header_size || record_size > kMaxEvent)
        return EFI_INVALID_PARAMETER;
    MeasuredEvent m{};
    m.record.assign(p, p + record_size);
    memcpy(&m.index, p + 10, 4);
    memcpy(&m.event_type, p + 14, 4);
    if (!register_ok(m.index))
        return EFI_INVALID_PARAMETER;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(data));
    // A null address is accepted only together with size 0.
    if (size && !bytes)
        return EFI_INVALID_PARAMETER;
    // A PE image is hashed over selected ranges rather than as one block, so an image that cannot
    // be parsed is turned away before anything is extended or logged.
    if (flags & pe_flag) {
        auto pe = parse_pe(bytes, size);
        if (!pe)
            return EFI_UNSUPPORTED;
        *ranges = pe_hash_ranges(*pe, bytes, size);
    } else {
        *ranges = {{bytes, size}};
    }
    m.data.assign(bytes, bytes + size);
    m.flags = flags;
    m.event.assign(m.record.begin() + 18, m.record.end());
    *out = std::move(m);
    return EFI_SUCCESS;
}

Tpm::Tpm(FakeFirmware& fw) : Module(fw), pcr256_(kPcrs), pcr1_(kPcrs) {
    // The protocol table carries a pointer back to this object, so a Tpm must stay at its address
    // for as long as the table is in use.
    self_.owner = this;
    self_.protocol = EFI_TCG2_PROTOCOL{tcg2_get_capability,       tcg2_get_event_log,
                                       tcg2_hash_log_extend_event, tcg2_submit_command,
                                       tcg2_get_active_pcr_banks,  tcg2_set_active_pcr_banks,
                                       tcg2_get_result_of_set_active_pcr_banks};
    // Default reply to every command until handler_ is replaced. It is ten bytes long, so submit
    // needs an output buffer of at least ten bytes.
    handler_ = [](const std::vector<uint8_t>&) {
        return std::vector<uint8_t>{0x80, 0x01, 0, 0, 0, 10, 0, 0, 0x01, 0x43};
    };
}

Tpm::~Tpm() = default;

Tpm& Tpm::from(EFI_TCG2_PROTOCOL* protocol) {
    // The cast works only while protocol is the first member of Self, where both share one
    // address, and only for the table that install returned.
    return *reinterpret_cast<Self*>(protocol)->owner;
}

EFI_TCG2_PROTOCOL* Tpm::install(const Tcg2Options& options) {
    options_ = options;
    // Each bank is described by its algorithm and a zero-filled digest of the right length, 20
    // bytes for SHA-1 and 32 for SHA-256. hash_log_extend builds its digests in the same order.
    std::vector<Digest> banks;
    if (options.banks & EFI_TCG2_BOOT_HASH_ALG_SHA1)
        banks.push_back(Digest{TPM_ALG_SHA1, std::vector<uint8_t>(20)});
    if (options.banks & EFI_TCG2_BOOT_HASH_ALG_SHA256)
        banks.push_back(Digest{TPM_ALG_SHA256, std::vector<uint8_t>(32)});
    log_ = std::make_unique<EventLog>(fw_.memory(), options.log_capacity, banks,
                                      options.logs & EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2);
    fw_.protocols().add(nullptr, EFI_TCG2_PROTOCOL_GUID, &self_.protocol);
    fw_.install_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, log_->final_table());
    return &self_.protocol;
}

EFI_STATUS Tpm::get_capability(EFI_TCG2_BOOT_SERVICE_CAPABILITY* capability) {
    if (!capability)
        return EFI_INVALID_PARAMETER;
    if (options_.legacy_capability) {
        uint8_t old[19] = {19, 1, 0, 1, 0, static_cast<uint8_t>(options_.banks)};
        memcpy(old + 6, &options_.logs, 4);
        old[10] = options_.present;
        UINT16 max = 4096;
        memcpy(old + 11, &max, 2);
        memcpy(old + 13, &max, 2);
        memcpy(old + 15, &options_.manufacturer, 4);
        memcpy(capability, old, std::min<size_t>(capability->Size, sizeof(old)));
        return capability->Size < sizeof(old) ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
    }
    EFI_TCG2_BOOT_SERVICE_CAPABILITY c{};
    c.Size = sizeof(c);
    c.StructureVersion = {1, 1};
    c.ProtocolVersion = {1, 1};
    c.HashAlgorithmBitmap = options_.banks;
    c.SupportedEventLogs = options_.logs;
    c.TPMPresentFlag = options_.present;
    c.MaxCommandSize = 4096;
    c.MaxResponseSize = 4096;
    c.ManufacturerID = options_.manufacturer;
    // One bank per set bit: a bitmap of 0x3 gives 2.
    c.NumberOfPCRBanks = __builtin_popcount(options_.banks);
    c.ActivePcrBanks = options_.banks;
    // Size is both input and output. It has to be read before the copy, which overwrites it with
    // the full structure size; a caller with too little room gets the part that fits and
    // EFI_BUFFER_TOO_SMALL.
    UINT8 room = capability->Size;
    memcpy(capability, &c, std::min<size_t>(room, sizeof(c)));
    return room < sizeof(c) ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

EFI_STATUS Tpm::get_event_log(UINT32 format, EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last,
                              BOOLEAN* truncated) {
    // Exactly one format may be asked for, and it must be enabled in the options; both bits
    // combined match neither constant.
    if ((format != EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 && format != EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) ||
        !(options_.logs & format))
        return EFI_INVALID_PARAMETER;
    int f = format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 ? 2 : 1;
    // Without a TPM the call still succeeds but hands out zero addresses and reports no
    // truncation.
    bool present = options_.present;
    if (location)
        *location = present ? log_->start(f) : 0;
    if (last)
        *last = present ? log_->last_entry(f) : 0;
    if (truncated)
        *truncated = present && log_->truncated(f);
    // Under the TCG2 protocol, events measured after the log was fetched also have to appear in
    // the final events table, so fetching the newer format starts that recording.
    if (f == 2)
        log_->start_final_events();
    return EFI_SUCCESS;
}

EFI_STATUS Tpm::hash_log_extend(UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 size, const EFI_TCG2_EVENT* event) {
    if (!options_.present)
        return EFI_DEVICE_ERROR;
    MeasuredEvent m{};
    std::vector<std::pair<const void*, size_t>> ranges;
    EFI_STATUS err = capture_event(event, flags, PE_COFF_IMAGE, data, size, [](UINT32 pcr) { return pcr < kPcrs; },
                                   &m, &ranges);
    if (err != EFI_SUCCESS)
        return err;
    std::vector<Digest> digests;
    if (options_.banks & EFI_TCG2_BOOT_HASH_ALG_SHA1) {
        Sha1 d = sha1_parts(ranges);
        // A PCR is never overwritten, only extended: the new value is the hash of the 20 old bytes
        // followed by the 20 digest bytes. The order of measurements therefore changes the result.
        pcr1_[m.index] = sha1_parts({{pcr1_[m.index].data(), 20}, {d.data(), 20}});
        digests.push_back(Digest{TPM_ALG_SHA1, std::vector<uint8_t>(d.begin(), d.end())});
    }
    if (options_.banks & EFI_TCG2_BOOT_HASH_ALG_SHA256) {
        Sha256 d = sha256_parts(ranges);
        pcr256_[m.index] = sha256_parts({{pcr256_[m.index].data(), 32}, {d.data(), 32}});
        digests.push_back(Digest{TPM_ALG_SHA256, std::vector<uint8_t>(d.begin(), d.end())});
    }
    if (!(flags & EFI_TCG2_EXTEND_ONLY))
        log_->append(m.index, m.event_type, digests, m.event.data(), m.event.size());
    // Moved last, since the steps above still read the index and the event data from m.
    // Extend-only measurements are kept here as well, though the log lacks them.
    events_.push_back(std::move(m));
    return EFI_SUCCESS;
}

EFI_STATUS Tpm::submit(UINT32 in_size, const UINT8* in, UINT32 out_size, UINT8* out) {
    if (!in || !out)
        return EFI_INVALID_PARAMETER;
    // The command is kept before the handler runs, so it stays on record even when its response
    // does not fit. In that case nothing is copied to out.
    commands_.emplace_back(in, in + in_size);
    auto response = handler_(commands_.back());
    if (response.size() > out_size)
        return EFI_BUFFER_TOO_SMALL;
    memcpy(out, response.data(), response.size());
    return EFI_SUCCESS;
}

EFI_STATUS Tpm::active_banks(UINT32* banks) const {
    if (!banks)
        return EFI_INVALID_PARAMETER;
    *banks = options_.banks;
    return EFI_SUCCESS;
}

}  // namespace fake_firmware
