/*
 * Computes SHA digests through OpenSSL and CRC-32 through a table of its own. The single-buffer
 * functions wrap their input as a list of one part, so both forms share the digest template.
 */
#include "fake_firmware/hash.h"

#include <openssl/evp.h>

namespace fake_firmware {

namespace {

// N has to equal the output size of md, since the final call writes the full digest into the
// array. Parts are hashed as one stream without separators, so "ab" and "c" give the same result
// as "abc".
template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, const std::vector<std::pair<const void*, size_t>>& parts) {
    std::array<uint8_t, N> out{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    for (const auto& [p, n] : parts)
        EVP_DigestUpdate(ctx, p, n);
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    EVP_MD_CTX_free(ctx);
    return out;
}

}  // namespace

Sha1 sha1(const void* data, size_t size) {
    return digest<20>(EVP_sha1(), {{data, size}});
}

Sha256 sha256(const void* data, size_t size) {
    return digest<32>(EVP_sha256(), {{data, size}});
}

Sha384 sha384(const void* data, size_t size) {
    return digest<48>(EVP_sha384(), {{data, size}});
}

Sha1 sha1_parts(const std::vector<std::pair<const void*, size_t>>& parts) {
    return digest<20>(EVP_sha1(), parts);
}

Sha384 sha384_parts(const std::vector<std::pair<const void*, size_t>>& parts) {
    return digest<48>(EVP_sha384(), parts);
}

Sha256 sha256_parts(const std::vector<std::pair<const void*, size_t>>& parts) {
    return digest<32>(EVP_sha256(), parts);
}

// Bit-reflected CRC-32 with an inverted start value and result. The text "123456789" gives
// 0xCBF43926, and empty input gives 0 because the two inversions cancel.
uint32_t crc32(const void* data, size_t size) {
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        ready = true;
    }
    uint32_t crc = 0xFFFFFFFFu;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; i++)
        crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

}  // namespace fake_firmware
