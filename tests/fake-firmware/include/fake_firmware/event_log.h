#pragma once
// Event logs kept by the fake TPM and confidential-computing services: a crypto-agile log
// (a TCG_PCR_EVENT header with "Spec ID Event03", then TCG_PCR_EVENT2 records), optionally
// a TCG 1.2 log, and the final-events table filled after the log was handed out.

#include <stdint.h>

#include <utility>
#include <vector>

#include "efi/tcg_event_log.h"
#include "efi/types.h"
#include "fake_firmware/memory.h"

namespace fake_firmware {

// One HashLogExtendEvent as the code under test passed it.
struct MeasuredEvent {
    std::vector<uint8_t> record;   // the EFI_TCG2_EVENT / EFI_CC_EVENT, all Size bytes
    std::vector<uint8_t> data;     // the bytes at DataToHash
    UINT64 flags;
    UINT32 index;                  // PCRIndex, or MrIndex for the confidential-computing service
    UINT32 event_type;
    std::vector<uint8_t> event;    // the event data behind the header
};

struct Digest {
    UINT16 algorithm;              // TPM_ALG_SHA256, ...
    std::vector<uint8_t> value;
};

class EventLog {
public:
    // `algorithms` are the crypto-agile log's banks, in order.
    EventLog(Memory& memory, size_t capacity, std::vector<Digest> algorithms, bool tcg12);
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    void append(UINT32 index, UINT32 type, const std::vector<Digest>& digests, const uint8_t* event, size_t size);
    // Start, last entry and truncation of the crypto-agile (2) or 1.2 (1) log.
    EFI_PHYSICAL_ADDRESS start(int format) const;
    EFI_PHYSICAL_ADDRESS last_entry(int format) const;
    bool truncated(int format) const;
    size_t size(int format) const;
    // Final-events table (EFI_TCG2_FINAL_EVENTS_TABLE and its records); events go there too
    // once the crypto-agile log was handed out.
    void* final_table() const { return final_; }
    void start_final_events() { final_active_ = true; }

private:
    struct Log {
        uint8_t* base = nullptr;
        size_t capacity = 0;
        size_t used = 0;
        size_t last = 0;
        bool truncated = false;
        bool put(const std::vector<uint8_t>& record);
    };
    Memory& memory_;
    std::vector<Digest> algorithms_;
    Log agile_;
    Log legacy_;
    bool tcg12_;
    uint8_t* final_ = nullptr;
    size_t final_capacity_ = 0;
    size_t final_used_ = 16;
    bool final_active_ = false;
};

}  // namespace fake_firmware
