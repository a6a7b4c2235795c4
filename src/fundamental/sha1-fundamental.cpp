/*
 * Computes SHA-1 over input that may arrive in pieces of any length. sha1_init must come first;
 * sha1_process_bytes collects bytes in the context and runs compress on each full block, and
 * sha1_final sends the padding through that same path before writing the digest. Finishing changes
 * the context, so it needs sha1_init again before another message.
 */
#include "sha1-fundamental.h"

namespace {

constexpr uint32_t rotl(uint32_t x, unsigned n) {
    // n must be 1 to 31, since a shift by 32 is undefined; the callers use 1, 5 and 30.
    return (x << n) | (x >> (32 - n));
}

void compress(uint32_t state[5], const uint8_t* block) {
    uint32_t w[80];
    // Words are read big-endian on any host: bytes 1, 2, 3, 4 give 0x01020304.
    for (unsigned i = 0; i < 16; i++)
        w[i] = uint32_t{block[4 * i]} << 24 | uint32_t{block[4 * i + 1]} << 16 | uint32_t{block[4 * i + 2]} << 8 |
               uint32_t{block[4 * i + 3]};
    for (unsigned i = 16; i < 80; i++)
        w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (unsigned i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

}  // namespace

void sha1_init(sha1_ctx* ctx) {
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->state[4] = 0xc3d2e1f0;
    ctx->total = 0;
}

void sha1_process_bytes(const void* buffer, size_t len, sha1_ctx* ctx) {
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    for (; len > 0; len--, p++) {
        // The running total doubles as the position in the block, so no separate fill count is
        // kept.
        size_t at = ctx->total++ % SHA1_BLOCK_SIZE;
        ctx->buffer[at] = *p;
        if (at == SHA1_BLOCK_SIZE - 1)
            compress(ctx->state, ctx->buffer);
    }
}

void sha1_final(sha1_ctx* ctx, uint8_t digest[SHA1_DIGEST_SIZE]) {
    // Taken before the padding, which raises total as well.
    uint64_t bits = ctx->total * 8;
    static const uint8_t padding_start = 0x80, zero = 0;
    sha1_process_bytes(&padding_start, 1, ctx);
    // Zeros run up to byte 56 of a block, leaving 8 for the length. A 3-byte message gets 0x80 and
    // 52 zeros; a 60-byte one spills into a second block with 59 zeros.
    while (ctx->total % SHA1_BLOCK_SIZE != SHA1_BLOCK_SIZE - 8)
        sha1_process_bytes(&zero, 1, ctx);
    uint8_t length[8];
    for (unsigned i = 0; i < 8; i++)
        length[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    sha1_process_bytes(length, sizeof length, ctx);
    for (unsigned i = 0; i < 5; i++)
        for (unsigned j = 0; j < 4; j++)
            digest[4 * i + j] = static_cast<uint8_t>(ctx->state[i] >> (24 - 8 * j));
}
