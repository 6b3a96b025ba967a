// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Sample module images and module id texts.
#include "board.h"

#include <gtest/gtest.h>

#include <vector>

namespace zirnsim {
namespace {

// Each case is checked both ways. The text packs into the id with its first character in the top
// byte, and the id turns back into the same text. An empty text is id 0, and a two-character text
// leaves the two low bytes zero, which the reverse conversion drops.
TEST(ModuleIdTest, TextAndNumberConvertBothWays) {
    struct Case {
        const char *text;
        uint32_t id;
    };
    const Case cases[] = {
        {"TL12", 0x544C3132}, {"SC10", 0x53433130}, {"PW10", 0x50573130}, {"", 0},
        {"AB", 0x41420000},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(module_id_from_text(c.text), c.id) << c.text;
        EXPECT_EQ(module_id_text(c.id), c.text) << c.text;
    }
    // Like the tool's "%.4s": up to the first zero byte.
    EXPECT_EQ(module_id_text(0x54004C31), "T");
    // Bytes above 0x7F are neither stopped at nor escaped, so all four come back as they are.
    EXPECT_EQ(module_id_text(0xFFFFFFFF), "\xFF\xFF\xFF\xFF");
    EXPECT_EQ(module_id_from_text("TL123"), 0x544C3132U); // only four characters count
}

TEST(ImageTest, BeginsWithMagicAndBigEndianId) {
    std::vector<uint8_t> image(kImageSize[1]);
    fill_image(image, 0x544C3132);
    // The header is the magic text followed by the id as four bytes, most significant first. For
    // 0x544C3132 that gives the characters TL12 right after ZIRNMOD1, twelve bytes in all.
    const std::string head(image.begin(), image.begin() + kImageHeaderSize);
    EXPECT_EQ(head, "ZIRNMOD1TL12");
    // recognise_image reads back the id that fill_image just wrote.
    EXPECT_EQ(recognise_image(image), 0x544C3132U);
}

TEST(ImageTest, BodyIsDeterministicAndDiffersBetweenModules) {
    // The body depends on the id alone, so two fills with SC10 must match byte for byte. SC11
    // differs from SC10 only in its lowest bit.
    std::vector<uint8_t> a(kImageSize[3]), again(kImageSize[3]), b(kImageSize[3]);
    fill_image(a, module_id_from_text("SC10"));
    fill_image(again, module_id_from_text("SC10"));
    fill_image(b, module_id_from_text("SC11"));
    EXPECT_EQ(a, again);
    size_t same = 0;
    for (size_t i = kImageHeaderSize; i < a.size(); ++i) {
        same += a[i] == b[i] ? 1 : 0;
    }
    // Unrelated bytes agree about once in 256.
    EXPECT_LT(same, a.size() / 100);
    // A body without long runs: an erased (0xFF) or zeroed byte shows.
    size_t erased = 0;
    for (size_t i = kImageHeaderSize; i < a.size(); ++i) {
        erased += a[i] == 0xFF ? 1 : 0;
    }
    // An erased memory reads 0xFF, so a body with many 0xFF bytes could not be told apart from a
    // partly erased image.
    EXPECT_LT(erased, a.size() / 100);
}

// fill_image writes only as many bytes as the buffer holds. A 5-byte buffer gets the first five
// magic bytes, and an empty one is left as it is. A buffer ending three bytes into the body
// matches the start of the 64-byte fill, so the body does not depend on the buffer's length.
TEST(ImageTest, ShortBuffersGetWhatFits) {
    std::vector<uint8_t> full(64), part(5), empty;
    fill_image(full, 0x41424344);
    fill_image(part, 0x41424344);
    fill_image(empty, 0x41424344);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), full.begin()));
    std::vector<uint8_t> odd(kImageHeaderSize + 3);
    fill_image(odd, 0x41424344);
    EXPECT_TRUE(std::equal(odd.begin(), odd.end(), full.begin()));
}

// recognise_image needs every magic byte intact. Overwriting the first byte with the erased value,
// or the eighth with another character, gives 0.
TEST(ImageTest, MemoryWithoutTheMagicIsModuleZero) {
    std::vector<uint8_t> image(100);
    fill_image(image, 0x544C3132);
    struct Case {
        const char *what;
        size_t index;
        uint8_t value;
    };
    const Case cases[] = {{"erased first byte", 0, 0xFF}, {"last magic byte", 7, '2'}};
    for (const auto &c : cases) {
        auto damaged = image;
        damaged[c.index] = c.value;
        EXPECT_EQ(recognise_image(damaged), 0U) << c.what;
    }
    EXPECT_EQ(recognise_image(std::vector<uint8_t>(4096, 0xFF)), 0U);
    // A span one byte shorter than the header cannot hold the whole id and gives 0. Exactly the
    // header's length is enough.
    EXPECT_EQ(recognise_image(std::span<const uint8_t>(image.data(), kImageHeaderSize - 1)), 0U);
    EXPECT_EQ(recognise_image(std::span<const uint8_t>(image.data(), kImageHeaderSize)),
              0x544C3132U);
}

} // namespace
} // namespace zirnsim
