/*
 * Serves random-number requests with predictable bytes, so a test can know the result in advance.
 * The two protocol functions check This, find the owning Rng through rng_from and forward to its
 * methods. The methods share next_, the position in the byte stream: get_rng moves it on, and peek
 * reads ahead without moving it.
 */
#include "fake_firmware/rng.h"

#include <string.h>

#include "efi/guids.h"

namespace fake_firmware {

// The cast is valid just for a protocol embedded in a Self, and needs that member to be at the
// start of Self.
Rng& rng_from(EFI_RNG_PROTOCOL* protocol) {
    return *reinterpret_cast<Rng::Self*>(protocol)->owner;
}

namespace {

const Service kGetInfo{"Rng.GetInfo", Category::Boot, true, EFI_UNSUPPORTED};
const Service kGetRng{"Rng.GetRNG", Category::Boot, true, EFI_DEVICE_ERROR};

EFI_STATUS EFIAPI rng_get_info(EFI_RNG_PROTOCOL* This, UINTN* RNGAlgorithmListSize, EFI_RNG_ALGORITHM* RNGAlgorithmList) {
    FAKE_FW_ENTER(kGetInfo);
    if (!This)
        return EFI_INVALID_PARAMETER;
    return rng_from(This).get_info(RNGAlgorithmListSize, RNGAlgorithmList);
}

EFI_STATUS EFIAPI rng_get_rng(EFI_RNG_PROTOCOL* This, const EFI_RNG_ALGORITHM* RNGAlgorithm, UINTN RNGValueLength,
                          UINT8* RNGValue) {
    FAKE_FW_ENTER(kGetRng);
    if (!This)
        return EFI_INVALID_PARAMETER;
    return rng_from(This).get_rng(RNGAlgorithm, RNGValueLength, RNGValue);
}

}  // namespace

Rng::Rng(FakeFirmware& fw)
    : Module(fw), algorithms_{EFI_RNG_ALGORITHM_SP800_90_CTR_256_GUID, EFI_RNG_ALGORITHM_RAW} {
    self_.owner = this;
    self_.protocol = EFI_RNG_PROTOCOL{rng_get_info, rng_get_rng};
}

EFI_RNG_PROTOCOL* Rng::install() {
    fw_.protocols().add(nullptr, EFI_RNG_PROTOCOL_GUID, &self_.protocol);
    return &self_.protocol;
}

// Configured bytes repeat when they run out. Otherwise a fixed formula is cut to 8 bits: position
// 0 gives 11, 1 gives 48, and 7 gives 270, which becomes 14.
uint8_t Rng::byte_at(size_t i) const {
    if (!bytes_.empty())
        return bytes_[i % bytes_.size()];
    return static_cast<uint8_t>(i * 37 + 11);
}

std::vector<uint8_t> Rng::peek(size_t n) const {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; i++)
        out[i] = byte_at(next_ + i);
    return out;
}

EFI_STATUS Rng::get_info(UINTN* size, EFI_RNG_ALGORITHM* list) const {
    if (!size)
        return EFI_INVALID_PARAMETER;
    UINTN need = algorithms_.size() * sizeof(EFI_RNG_ALGORITHM);
    // A size that is too small is answered with the required one before list is tested, so a query
    // may pass a null list.
    if (*size < need) {
        *size = need;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!list)
        return EFI_INVALID_PARAMETER;
    memcpy(list, algorithms_.data(), need);
    *size = need;
    return EFI_SUCCESS;
}

EFI_STATUS Rng::get_rng(const EFI_RNG_ALGORITHM* algorithm, UINTN length, UINT8* value) {
    if (length == 0 || !value)
        return EFI_INVALID_PARAMETER;
    if (algorithms_.empty())
        return EFI_UNSUPPORTED;
    // A null algorithm selects the first in the list, so the order of algorithms_ decides the
    // default.
    EFI_GUID chosen = algorithm ? *algorithm : algorithms_.front();
    // Recorded before the algorithm is checked, so requests for unknown algorithms can be seen
    // too. Calls with a zero length or null value have already returned and are not recorded.
    requests_.push_back(RngRequest{algorithm == nullptr, chosen, length});
    bool known = false;
    for (const auto& a : algorithms_)
        known = known || a == chosen;
    if (!known)
        return EFI_UNSUPPORTED;
    for (UINTN i = 0; i < length; i++)
        value[i] = byte_at(next_ + i);
    // Moves on after a successful read, so failed requests do not use up stream bytes.
    next_ += length;
    return EFI_SUCCESS;
}

}  // namespace fake_firmware
