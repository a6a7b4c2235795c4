/*
 * Checks SHA-256 against fixed digests through the one-shot sha256_direct, and against OpenSSL
 * through a context fed piece by piece. In the second case random data is hashed once by OpenSSL,
 * then in eight rounds with different cuts, where pieces go either to sha256_process_bytes or, in
 * whole blocks, to sha256_process_block. The two entry points may alternate on one context as long
 * as nothing is buffered when the block function is called.
 */
#include "fundamental/sha256-fundamental.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "digest_hex.h"

namespace {

std::string sha256_hex(const std::string& data) {
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_direct(data.data(), data.size(), digest);
    return hex(digest, sizeof digest);
}

std::string openssl_sha256_hex(const std::vector<uint8_t>& data) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // A failed ASSERT returns without a value, which a function returning a string cannot do, so
    // the check is an EXPECT.
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr), 1);
    return hex(digest, n);
}

TEST(Sha256, PublishedVectors) {
    struct Case {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.size());
        EXPECT_EQ(sha256_hex(c.message), c.digest);
    }
}

// Feeding a message in arbitrary pieces, through whole blocks and partial ones, must give
// the digest of the whole; lengths cluster around the block and padding boundaries.
TEST(Sha256, SplitFeedingMatchesOpenSsl) {
    // The fixed seed repeats the same lengths, data and cuts on each run, so a failure traced by
    // length and round can be reproduced.
    std::mt19937 rng(20240611);
    std::vector<size_t> lengths;
    for (size_t base : {0u, 55u, 56u, 63u, 64u, 119u, 120u, 127u, 128u, 1000u, 4096u})
        for (size_t d = 0; d < 3; d++)
            lengths.push_back(base + d);
    for (int i = 0; i < 40; i++)
        lengths.push_back(rng() % 3000);

    for (size_t len : lengths) {
        std::vector<uint8_t> data(len);
        for (auto& b : data)
            b = static_cast<uint8_t>(rng());
        const std::string want = openssl_sha256_hex(data);

        for (int round = 0; round < 8; round++) {
            SCOPED_TRACE(testing::Message() << "length " << len << " round " << round);
            sha256_ctx ctx;
            sha256_init(&ctx);
            size_t off = 0;
            while (off < len) {
                size_t left = len - off;
                // About a third of the draws take the whole remainder, which gives long pieces;
                // the others may be 0 bytes and leave the offset where it was.
                size_t piece = rng() % 3 == 0 ? left : rng() % (left + 1);
                // Whole blocks go straight to the block function when nothing is buffered.
                if (ctx.buffered == 0 && piece >= SHA256_BLOCK_SIZE && rng() % 2 == 0) {
                    // Rounds down to whole blocks: a piece of 200 bytes gives 192, and the other 8
                    // stay in the remainder for a later draw. The condition above makes this at
                    // least one block, so the loop advances.
                    size_t whole = piece - piece % SHA256_BLOCK_SIZE;
                    sha256_process_block(data.data() + off, whole, &ctx);
                    off += whole;
                    continue;
                }
                sha256_process_bytes(data.data() + off, piece, &ctx);
                off += piece;
            }
            uint8_t digest[SHA256_DIGEST_SIZE];
            sha256_final(&ctx, digest);
            EXPECT_EQ(hex(digest, sizeof digest), want);
        }
    }
}

}  // namespace
