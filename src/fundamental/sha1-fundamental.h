#pragma once
// SHA-1 (FIPS 180-4), incremental and freestanding: no C library, no allocation. It serves
// the name-based UUIDs of the hardware IDs only; nothing is trusted to it.

#include <stddef.h>
#include <stdint.h>

inline constexpr size_t SHA1_DIGEST_SIZE = 20;
inline constexpr size_t SHA1_BLOCK_SIZE = 64;

struct sha1_ctx {
    uint32_t state[5];
    uint64_t total;  // bytes hashed so far, buffered ones included
    uint8_t buffer[SHA1_BLOCK_SIZE];
};

void sha1_init(sha1_ctx* ctx);
void sha1_process_bytes(const void* buffer, size_t len, sha1_ctx* ctx);
// Writes the digest; the context must be initialised again before further use.
void sha1_final(sha1_ctx* ctx, uint8_t digest[SHA1_DIGEST_SIZE]);
