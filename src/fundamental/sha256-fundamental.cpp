/*
 * Hashes a byte stream with SHA-256 in blocks of 64 bytes. After sha256_init loads the starting
 * state, sha256_process_bytes compresses full blocks straight from the caller's memory and keeps a
 * tail of under 64 bytes in the context; sha256_final pads that tail and writes the digest.
 * Between calls total counts compressed bytes only, so the message length is total plus buffered.
 */
#include "sha256-fundamental.h"

namespace {

constexpr uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t INITIAL_STATE[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// n must lie in 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
constexpr uint32_t rotr(uint32_t x, unsigned n) {
    return (x >> n) | (x << (32 - n));
}

// Assembles the word from single bytes, so neither the host's byte order nor the alignment of p
// matters.
uint32_t load_be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void store_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void compress(uint32_t state[8], const uint8_t* block) {
    uint32_t w[64];
    for (unsigned i = 0; i < 16; i++)
        w[i] = load_be32(block + 4 * i);
    for (unsigned i = 16; i < 64; i++) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (unsigned i = 0; i < 64; i++) {
        uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + ROUND_CONSTANTS[i] + w[i];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The state from before the block is added to the result of the rounds, modulo 2^32, and
    // carries into the next block.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

}  // namespace

void sha256_init(sha256_ctx* ctx) {
    for (unsigned i = 0; i < 8; i++)
        ctx->state[i] = INITIAL_STATE[i];
    ctx->total = 0;
    ctx->buffered = 0;
}

void sha256_process_block(const void* buffer, size_t len, sha256_ctx* ctx) {
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    for (size_t n = len / SHA256_BLOCK_SIZE; n > 0; n--, p += SHA256_BLOCK_SIZE) {
        compress(ctx->state, p);
        ctx->total += SHA256_BLOCK_SIZE;
    }
}

void sha256_process_bytes(const void* buffer, size_t len, sha256_ctx* ctx) {
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    // A partial block is topped up first, to keep the stream in order. With 60 bytes buffered and
    // 100 new ones, 4 complete the block, 64 are compressed in place and 32 stay buffered.
    if (ctx->buffered > 0) {
        while (len > 0 && ctx->buffered < SHA256_BLOCK_SIZE) {
            ctx->buffer[ctx->buffered++] = *p++;
            len--;
        }
        if (ctx->buffered < SHA256_BLOCK_SIZE)
            return;
        compress(ctx->state, ctx->buffer);
        ctx->total += SHA256_BLOCK_SIZE;
        ctx->buffered = 0;
    }
    // Nothing is buffered from here on, as sha256_process_block requires.
    size_t whole = len - len % SHA256_BLOCK_SIZE;
    sha256_process_block(p, whole, ctx);
    p += whole;
    len -= whole;
    while (len > 0) {
        ctx->buffer[ctx->buffered++] = *p++;
        len--;
    }
}

void sha256_final(sha256_ctx* ctx, uint8_t digest[SHA256_DIGEST_SIZE]) {
    // Taken before padding, which must not count towards the message length.
    uint64_t bits = (ctx->total + ctx->buffered) * 8;
    uint32_t n = ctx->buffered;
    // This fits because sha256_process_bytes leaves at most 63 bytes buffered.
    ctx->buffer[n++] = 0x80;
    // The length needs the last 8 bytes of a block. With 55 bytes buffered, n is now 56 and it
    // still fits; with 56, n is 57, so this block is zero-filled and the length goes into another.
    if (n > SHA256_BLOCK_SIZE - 8) {
        while (n < SHA256_BLOCK_SIZE)
            ctx->buffer[n++] = 0;
        compress(ctx->state, ctx->buffer);
        n = 0;
    }
    while (n < SHA256_BLOCK_SIZE - 8)
        ctx->buffer[n++] = 0;
    // Stored big-endian: the lowest byte of the bit count lands at index 63.
    for (unsigned i = 0; i < 8; i++)
        ctx->buffer[SHA256_BLOCK_SIZE - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    compress(ctx->state, ctx->buffer);
    for (unsigned i = 0; i < 8; i++)
        store_be32(digest + 4 * i, ctx->state[i]);
}

void sha256_direct(const void* buffer, size_t len, uint8_t digest[SHA256_DIGEST_SIZE]) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_process_bytes(buffer, len, &ctx);
    sha256_final(&ctx, digest);
}
