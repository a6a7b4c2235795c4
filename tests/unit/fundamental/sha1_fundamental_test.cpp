/*
 * Checks the incremental SHA-1 code in two ways: against fixed digests of messages passed in one
 * call, and against OpenSSL for random data cut into random pieces. Each digest takes its own
 * context through sha1_init, the sha1_process_bytes calls and then sha1_final, and both sides are
 * compared as hex text.
 */
#include "fundamental/sha1-fundamental.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "digest_hex.h"

namespace {

TEST(Sha1, PublishedVectors) {
    struct Case {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.size());
        sha1_ctx ctx;
        sha1_init(&ctx);
        sha1_process_bytes(c.message.data(), c.message.size(), &ctx);
        uint8_t digest[SHA1_DIGEST_SIZE];
        sha1_final(&ctx, digest);
        EXPECT_EQ(hex(digest, sizeof digest), c.digest);
    }
}

// Lengths around the block and padding boundaries, fed in random pieces.
TEST(Sha1, SplitFeedingMatchesOpenSsl) {
    std::mt19937 rng(1311);
    std::vector<size_t> lengths;
    // Each base gives three lengths, so 55 yields 55, 56 and 57. Padding adds a 0x80 byte and an
    // 8-byte length, so 55 bytes still fit one 64-byte block and 56 need a second.
    for (size_t base : {0u, 55u, 56u, 63u, 64u, 119u, 120u, 127u, 128u, 1000u})
        for (size_t d = 0; d < 3; d++)
            lengths.push_back(base + d);
    for (int i = 0; i < 20; i++)
        lengths.push_back(rng() % 2000);

    for (size_t len : lengths) {
        std::vector<uint8_t> data(len);
        for (auto& b : data)
            b = static_cast<uint8_t>(rng());
        uint8_t want[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        ASSERT_EQ(EVP_Digest(data.data(), data.size(), want, &n, EVP_sha1(), nullptr), 1);

        for (int round = 0; round < 4; round++) {
            SCOPED_TRACE(testing::Message() << "length " << len << " round " << round);
            sha1_ctx ctx;
            sha1_init(&ctx);
            for (size_t off = 0; off < len;) {
                // The modulus counts the whole remainder in, so a piece may be 0 bytes, after
                // which the loop draws again, or may finish the message.
                size_t piece = rng() % (len - off + 1);
                sha1_process_bytes(data.data() + off, piece, &ctx);
                off += piece;
            }
            uint8_t digest[SHA1_DIGEST_SIZE];
            sha1_final(&ctx, digest);
            EXPECT_EQ(hex(digest, sizeof digest), hex(want, n));
        }
    }
}

}  // namespace
