#pragma once
// A TPM 2.0 behind EFI_TCG2_PROTOCOL: every HashLogExtendEvent is recorded byte for byte,
// the PCRs of the SHA-256 and SHA-1 banks are extended with OpenSSL's digests, and the
// event logs (crypto-agile, TCG 1.2) and the final-events table are kept in firmware
// memory as GetEventLog hands them out.

#include <stdint.h>

#include <functional>
#include <memory>
#include <vector>

#include "efi/protocols/tcg2.h"
#include "fake_firmware/event_log.h"
#include "fake_firmware/firmware.h"
#include "fake_firmware/hash.h"

namespace fake_firmware {

struct Tcg2Options {
    bool present = true;
    EFI_TCG2_EVENT_ALGORITHM_BITMAP banks = EFI_TCG2_BOOT_HASH_ALG_SHA1 | EFI_TCG2_BOOT_HASH_ALG_SHA256;
    EFI_TCG2_EVENT_LOG_BITMAP logs = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 | EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    bool legacy_capability = false;   // fill the StructureVersion 1.0 layout (present flag at byte 10)
    UINT32 manufacturer = 0x49424D00;
    size_t log_capacity = 0x10000;
};

class Tpm : public Module {
public:
    explicit Tpm(FakeFirmware& fw);
    ~Tpm() override;
    // Installs the protocol on a new handle and the final-events configuration table.
    EFI_TCG2_PROTOCOL* install(const Tcg2Options& options = {});
    EFI_TCG2_PROTOCOL* protocol() { return &self_.protocol; }

    const std::vector<MeasuredEvent>& events() const { return events_; }
    Sha256 pcr_sha256(UINT32 pcr) const { return pcr256_.at(pcr); }
    Sha1 pcr_sha1(UINT32 pcr) const { return pcr1_.at(pcr); }
    // What SubmitCommand answers (default: a 10-byte TPM_RC_COMMAND_CODE response).
    void set_command_handler(std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> handler) {
        handler_ = std::move(handler);
    }
    const std::vector<std::vector<uint8_t>>& commands() const { return commands_; }
    const EventLog* log() const { return log_.get(); }

    // Member implementations.
    EFI_STATUS get_capability(EFI_TCG2_BOOT_SERVICE_CAPABILITY* capability);
    EFI_STATUS get_event_log(UINT32 format, EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last,
                             BOOLEAN* truncated);
    EFI_STATUS hash_log_extend(UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 size, const EFI_TCG2_EVENT* event);
    EFI_STATUS submit(UINT32 in_size, const UINT8* in, UINT32 out_size, UINT8* out);
    EFI_STATUS active_banks(UINT32* banks) const;
    static Tpm& from(EFI_TCG2_PROTOCOL* protocol);

private:
    struct Self {
        EFI_TCG2_PROTOCOL protocol;
        Tpm* owner;
    };
    Self self_;
    Tcg2Options options_;
    std::unique_ptr<EventLog> log_;
    std::vector<MeasuredEvent> events_;
    std::vector<Sha256> pcr256_;
    std::vector<Sha1> pcr1_;
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> handler_;
    std::vector<std::vector<uint8_t>> commands_;
};

// One HashLogExtendEvent of either measurement service (their records share a layout):
// checks the record's fixed fields, copies it and the data, and gives the byte ranges to
// hash (DataToHash, or for a PE/COFF image its hash ranges). `register_ok` vets the
// PCR or MR index.
EFI_STATUS capture_event(const void* event, UINT64 flags, UINT64 pe_flag, EFI_PHYSICAL_ADDRESS data, UINT64 size,
                         bool (*register_ok)(UINT32), MeasuredEvent* out,
                         std::vector<std::pair<const void*, size_t>>* ranges);

}  // namespace fake_firmware
