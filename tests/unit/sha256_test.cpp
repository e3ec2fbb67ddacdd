#include "sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string digestOf(const std::string& text, std::size_t piece) {
    Sha256 digest;
    for (std::size_t at = 0; at < text.size(); at += piece) {
        digest.add(std::span<const char>(text.data() + at, std::min(piece, text.size() - at)));
    }
    return digest.hex().value_or("failed");
}

}  // namespace

// The published test vectors, given whole and in pieces that cut the 64-byte blocks anywhere:
// the digest is of the bytes, not of how they arrive.
TEST(Sha256, KnownDigestsWhicheverPiecesTheBytesComeIn) {
    const std::string million(1'000'000, 'a');
    struct Case {
        std::string text;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{65536},
                                        std::max<std::size_t>(c.text.size(), 1)}) {
            if (piece == 1 && c.text.size() > 1000) {
                continue;
            }
            EXPECT_EQ(digestOf(c.text, piece), c.digest) << c.text.size() << " bytes by " << piece;
        }
    }
}
