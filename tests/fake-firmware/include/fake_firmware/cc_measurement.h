#pragma once
// A confidential-computing measurement service (EFI_CC_MEASUREMENT_PROTOCOL): PCRs map to
// measurement registers (TDX's RTMRs by default), each extended with SHA-384; every
// event is recorded byte for byte and logged in a crypto-agile SHA-384 log.

#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "efi/protocols/cc_measurement.h"
#include "fake_firmware/event_log.h"
#include "fake_firmware/firmware.h"
#include "fake_firmware/hash.h"

namespace fake_firmware {

struct CcOptions {
    UINT8 type = EFI_CC_TYPE_TDX;
    UINT8 subtype = 0;
    bool tcg2_log = true;                 // SupportedEventLogs carries EFI_CC_EVENT_LOG_FORMAT_TCG_2
    // PCR to MR index; default TDX: 0 -> 0 (MRTD), 1 and 7 -> 1, 2..6 -> 2, 8..15 -> 3.
    std::function<std::optional<UINT32>(UINT32)> map_pcr;
    size_t log_capacity = 0x10000;
};

class CcMeasurement : public Module {
public:
    explicit CcMeasurement(FakeFirmware& fw);
    ~CcMeasurement() override;
    EFI_CC_MEASUREMENT_PROTOCOL* install(const CcOptions& options = {});
    EFI_CC_MEASUREMENT_PROTOCOL* protocol() { return &self_.protocol; }

    const std::vector<MeasuredEvent>& events() const { return events_; }   // index = MR index
    Sha384 mr(UINT32 index) const { return mrs_.at(index); }
    const EventLog* log() const { return log_.get(); }

    EFI_STATUS get_capability(EFI_CC_BOOT_SERVICE_CAPABILITY* capability) const;
    EFI_STATUS get_event_log(UINT32 format, EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last,
                             BOOLEAN* truncated);
    EFI_STATUS hash_log_extend(UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 size, const EFI_CC_EVENT* event);
    EFI_STATUS map_pcr(UINT32 pcr, EFI_CC_MR_INDEX* mr) const;
    static CcMeasurement& from(EFI_CC_MEASUREMENT_PROTOCOL* protocol);

private:
    struct Self {
        EFI_CC_MEASUREMENT_PROTOCOL protocol;
        CcMeasurement* owner;
    };
    Self self_;
    CcOptions options_;
    std::unique_ptr<EventLog> log_;
    std::vector<MeasuredEvent> events_;
    std::vector<Sha384> mrs_;
};

}  // namespace fake_firmware
