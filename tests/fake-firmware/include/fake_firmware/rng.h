#pragma once
// EFI_RNG_PROTOCOL with deterministic bytes the test chooses, a chosen list of algorithms
// (the first being the default) and a record of every request.

#include <stdint.h>

#include <vector>

#include "efi/protocols/rng.h"
#include "fake_firmware/firmware.h"

namespace fake_firmware {

struct RngRequest {
    bool default_algorithm;
    EFI_GUID algorithm;
    UINTN length;
};

class Rng : public Module {
public:
    explicit Rng(FakeFirmware& fw);
    EFI_RNG_PROTOCOL* install();   // on a new handle
    EFI_RNG_PROTOCOL* protocol() { return &self_.protocol; }

    // Default: SP800-90 CTR-256, then RAW.
    void set_algorithms(std::vector<EFI_GUID> algorithms) { algorithms_ = std::move(algorithms); }
    // The bytes GetRNG hands out, in order, starting over at the end. Default: a fixed
    // counter pattern.
    void set_bytes(std::vector<uint8_t> bytes) {
        bytes_ = std::move(bytes);
        next_ = 0;
    }
    const std::vector<RngRequest>& requests() const { return requests_; }
    // The next n bytes GetRNG would produce, without using them up.
    std::vector<uint8_t> peek(size_t n) const;

    EFI_STATUS get_info(UINTN* size, EFI_RNG_ALGORITHM* list) const;
    EFI_STATUS get_rng(const EFI_RNG_ALGORITHM* algorithm, UINTN length, UINT8* value);

private:
    uint8_t byte_at(size_t i) const;
    struct Self {
        EFI_RNG_PROTOCOL protocol;
        Rng* owner;
    };
    Self self_;
    std::vector<EFI_GUID> algorithms_;
    std::vector<uint8_t> bytes_;
    size_t next_ = 0;
    std::vector<RngRequest> requests_;

    friend Rng& rng_from(EFI_RNG_PROTOCOL* protocol);
};

}  // namespace fake_firmware
