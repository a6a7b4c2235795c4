#pragma once
// SHA-256 (FIPS 180-4), incremental and freestanding: no C library, no allocation.
// The same code runs in the EFI images and in host tests.

#include <stddef.h>
#include <stdint.h>

inline constexpr size_t SHA256_DIGEST_SIZE = 32;
inline constexpr size_t SHA256_BLOCK_SIZE = 64;

struct sha256_ctx {
    uint32_t state[8];
    uint64_t total;  // bytes hashed so far, buffered ones included
    uint32_t buffered;
    uint8_t buffer[SHA256_BLOCK_SIZE];
};

void sha256_init(sha256_ctx* ctx);
// len must be a multiple of the 64-byte block size; nothing may be buffered.
void sha256_process_block(const void* buffer, size_t len, sha256_ctx* ctx);
void sha256_process_bytes(const void* buffer, size_t len, sha256_ctx* ctx);
// Writes the digest; the context must be initialised again before further use.
void sha256_final(sha256_ctx* ctx, uint8_t digest[SHA256_DIGEST_SIZE]);

void sha256_direct(const void* buffer, size_t len, uint8_t digest[SHA256_DIGEST_SIZE]);
