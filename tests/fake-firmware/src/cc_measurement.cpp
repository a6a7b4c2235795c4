/*
 * Stands in for a confidential-computing measurement protocol with five SHA-384 registers and an
 * event log. The static entries record the call, reject a null protocol pointer, and find their
 * CcMeasurement through the owner pointer stored with the protocol. install must come first, since
 * it creates the log and settles the options that the other methods use without checking. After
 * that, each accepted event extends a register, is usually appended to the log, and is kept in a
 * list.
 */
#include "fake_firmware/cc_measurement.h"

#include <string.h>

#include "efi/guids.h"
#include "fake_firmware/tcg2.h"

namespace fake_firmware {

namespace {

constexpr UINT32 kRegisters = 5;   // MRTD and four RTMRs

// The "Cc." prefix keeps these names apart from the boot services in call counts and failure
// rules. Being in the Boot category, they are also reported when called after ExitBootServices.
const Service kGetCapability{"Cc.GetCapability", Category::Boot, true, EFI_DEVICE_ERROR};
const Service kGetEventLog{"Cc.GetEventLog", Category::Boot, true, EFI_INVALID_PARAMETER};
const Service kHashLogExtendEvent{"Cc.HashLogExtendEvent", Category::Boot, true, EFI_DEVICE_ERROR};
const Service kMapPcrToMrIndex{"Cc.MapPcrToMrIndex", Category::Boot, true, EFI_INVALID_PARAMETER};

EFI_STATUS EFIAPI cc_get_capability(EFI_CC_MEASUREMENT_PROTOCOL* This, EFI_CC_BOOT_SERVICE_CAPABILITY* ProtocolCapability) {
    FAKE_FW_ENTER(kGetCapability);
    if (!This)
        return EFI_INVALID_PARAMETER;
    return CcMeasurement::from(This).get_capability(ProtocolCapability);
}
EFI_STATUS EFIAPI cc_get_event_log(EFI_CC_MEASUREMENT_PROTOCOL* This, EFI_CC_EVENT_LOG_FORMAT EventLogFormat,
                                EFI_PHYSICAL_ADDRESS* EventLogLocation, EFI_PHYSICAL_ADDRESS* EventLogLastEntry,
                                BOOLEAN* EventLogTruncated) {
    FAKE_FW_ENTER(kGetEventLog);
    if (!This)
        return EFI_INVALID_PARAMETER;
    return CcMeasurement::from(This).get_event_log(EventLogFormat, EventLogLocation, EventLogLastEntry,
                                                   EventLogTruncated);
}
EFI_STATUS EFIAPI cc_hash_log_extend_event(EFI_CC_MEASUREMENT_PROTOCOL* This, UINT64 Flags,
                                        EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen, EFI_CC_EVENT* CcEvent) {
    FAKE_FW_ENTER(kHashLogExtendEvent);
    if (!This)
        return EFI_INVALID_PARAMETER;
    return CcMeasurement::from(This).hash_log_extend(Flags, DataToHash, DataToHashLen, CcEvent);
}
EFI_STATUS EFIAPI cc_map_pcr_to_mr_index(EFI_CC_MEASUREMENT_PROTOCOL* This, UINT32 PcrIndex, EFI_CC_MR_INDEX* MrIndex) {
    FAKE_FW_ENTER(kMapPcrToMrIndex);
    if (!This)
        return EFI_INVALID_PARAMETER;
    return CcMeasurement::from(This).map_pcr(PcrIndex, MrIndex);
}

// The default mapping from PCR to register: PCR 7 goes to 1, PCR 4 to 2 and PCR 9 to 3, while 16
// and above have none. PCR 0 maps to register 0, which hash_log_extend does not accept.
std::optional<UINT32> tdx_map(UINT32 pcr) {
    if (pcr == 0)
        return 0;
    if (pcr == 1 || pcr == 7)
        return 1;
    if (pcr >= 2 && pcr <= 6)
        return 2;
    if (pcr >= 8 && pcr <= 15)
        return 3;
    return std::nullopt;
}

}  // namespace

CcMeasurement::CcMeasurement(FakeFirmware& fw) : Module(fw), mrs_(kRegisters) {
    // The protocol carries a pointer back to this object, so the object must stay at this address
    // while the protocol is in use.
    self_.owner = this;
    self_.protocol = EFI_CC_MEASUREMENT_PROTOCOL{cc_get_capability, cc_get_event_log, cc_hash_log_extend_event,
                                                 cc_map_pcr_to_mr_index};
}

CcMeasurement::~CcMeasurement() = default;

CcMeasurement& CcMeasurement::from(EFI_CC_MEASUREMENT_PROTOCOL* protocol) {
    // The cast works because the protocol is the first member of Self, and it must stay there.
    return *reinterpret_cast<Self*>(protocol)->owner;
}

EFI_CC_MEASUREMENT_PROTOCOL* CcMeasurement::install(const CcOptions& options) {
    options_ = options;
    if (!options_.map_pcr)
        options_.map_pcr = tdx_map;
    // The log is created before the protocol is added below, so a caller that finds the protocol
    // can use it at once. SHA-384 is the one algorithm, with digests of 48 bytes.
    log_ = std::make_unique<EventLog>(fw_.memory(), options.log_capacity,
                                      std::vector<Digest>{Digest{TPM_ALG_SHA384, std::vector<uint8_t>(48)}}, false);
    fw_.protocols().add(nullptr, EFI_CC_MEASUREMENT_PROTOCOL_GUID, &self_.protocol);
    fw_.install_configuration_table(EFI_CC_FINAL_EVENTS_TABLE_GUID, log_->final_table());
    return &self_.protocol;
}

EFI_STATUS CcMeasurement::get_capability(EFI_CC_BOOT_SERVICE_CAPABILITY* capability) const {
    if (!capability)
        return EFI_INVALID_PARAMETER;
    EFI_CC_BOOT_SERVICE_CAPABILITY c{};
    c.Size = sizeof(c);
    c.StructureVersion = {1, 0};
    c.ProtocolVersion = {1, 0};
    c.HashAlgorithmBitmap = EFI_CC_BOOT_HASH_ALG_SHA384;
    c.SupportedEventLogs = options_.tcg2_log ? EFI_CC_EVENT_LOG_FORMAT_TCG_2 : 0;
    c.CcType = EFI_CC_TYPE{options_.type, options_.subtype};
    // The caller's size is read before the copy overwrites it. A buffer that is too small gets as
    // many bytes as fit, and its Size field, if covered, then holds the size needed.
    UINT8 room = capability->Size;
    memcpy(capability, &c, std::min<size_t>(room, sizeof(c)));
    return room < sizeof(c) ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

EFI_STATUS CcMeasurement::get_event_log(UINT32 format, EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last,
                                        BOOLEAN* truncated) {
    if (format != EFI_CC_EVENT_LOG_FORMAT_TCG_2 || !options_.tcg2_log)
        return EFI_INVALID_PARAMETER;
    if (location)
        *location = log_->start(2);
    if (last)
        *last = log_->last_entry(2);
    if (truncated)
        *truncated = log_->truncated(2);
    // Reached only when the requested format was accepted, so a refused request does not start the
    // final events. The three outputs above are optional.
    log_->start_final_events();
    return EFI_SUCCESS;
}

EFI_STATUS CcMeasurement::hash_log_extend(UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 size,
                                          const EFI_CC_EVENT* event) {
    MeasuredEvent m{};
    std::vector<std::pair<const void*, size_t>> ranges;
    // MRTD is the build-time measurement; only the RTMRs extend.
    EFI_STATUS err = capture_event(event, flags, EFI_CC_FLAG_PE_COFF_IMAGE, data, size,
                                   [](UINT32 mr) { return mr > 0 && mr < kRegisters; }, &m, &ranges);
    if (err != EFI_SUCCESS)
        return err;
    Sha384 d = sha384_parts(ranges);
    // A register is extended, not replaced: the new value is the hash of the old 48 bytes followed
    // by the 48 bytes of the event digest. The result therefore depends on the order of events.
    mrs_[m.index] = sha384_parts({{mrs_[m.index].data(), 48}, {d.data(), 48}});
    // With the extend-only flag the log entry is left out, but the register has changed and the
    // event is still kept in events_ for tests.
    if (!(flags & EFI_CC_FLAG_EXTEND_ONLY))
        log_->append(m.index, m.event_type, {Digest{TPM_ALG_SHA384, std::vector<uint8_t>(d.begin(), d.end())}},
                     m.event.data(), m.event.size());
    // The move must come last, because the log entry above reads the event's data.
    events_.push_back(std::move(m));
    return EFI_SUCCESS;
}

EFI_STATUS CcMeasurement::map_pcr(UINT32 pcr, EFI_CC_MR_INDEX* mr) const {
    if (!mr)
        return EFI_INVALID_PARAMETER;
    // The mapping may come from the options, and an empty result means the PCR has no register.
    // The output is then left unwritten.
    auto index = options_.map_pcr(pcr);
    if (!index)
        return EFI_INVALID_PARAMETER;
    *mr = *index;
    return EFI_SUCCESS;
}

}  // namespace fake_firmware
