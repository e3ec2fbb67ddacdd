#include "ico.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void putLe(Bytes& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}
void putBe32(Bytes& out, std::uint32_t value) {
    for (int i = 3; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// The start of a PNG as far as the parser reads it: signature and IHDR with the size, then a
// marker byte that tells the images apart.
Bytes pngOf(std::uint32_t width, std::uint32_t height, std::uint8_t marker) {
    Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    putBe32(png, width);
    putBe32(png, height);
    png.push_back(marker);
    return png;
}

// A BMP-style image: 40-byte header, no PNG signature.
Bytes bitmapOf() {
    Bytes bmp(48, 0);
    bmp[0] = 40;  // the header's size, little-endian
    return bmp;
}

// An ICO holding `images` in order, each directory entry pointing at its image.
Bytes icoOf(const std::vector<Bytes>& images) {
    Bytes ico;
    putLe(ico, 0, 2);
    putLe(ico, 1, 2);
    putLe(ico, static_cast<std::uint32_t>(images.size()), 2);
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
    for (const Bytes& image : images) {
        ico.insert(ico.end(), {0, 0, 0, 0});  // width, height, colours, reserved: unused
        putLe(ico, 1, 2);
        putLe(ico, 32, 2);
        putLe(ico, static_cast<std::uint32_t>(image.size()), 4);
        putLe(ico, offset, 4);
        offset += static_cast<std::uint32_t>(image.size());
    }
    for (const Bytes& image : images) {
        ico.insert(ico.end(), image.begin(), image.end());
    }
    return ico;
}

// Overwrites the little-endian value at `at` (a directory field of the first entry, say).
Bytes patched(Bytes ico, std::size_t at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        ico.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return ico;
}

}  // namespace

TEST(Ico, FindsThePngImagesWithTheirSizes) {
    const Bytes ico = icoOf({pngOf(16, 16, 1), bitmapOf(), pngOf(256, 256, 2), pngOf(32, 32, 3)});
    const auto images = icoPngImages(ico);
    ASSERT_TRUE(images) << images.error().message();
    ASSERT_EQ(images->size(), 3u);  // the bitmap is left out
    const int widths[] = {16, 256, 32};
    const std::uint8_t markers[] = {1, 2, 3};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*images)[i].width, widths[i]);
        EXPECT_EQ((*images)[i].height, widths[i]);
        // The view covers exactly the image: its last byte is the marker.
        EXPECT_EQ((*images)[i].png.size(), pngOf(1, 1, 0).size());
        EXPECT_EQ((*images)[i].png.back(), markers[i]);
    }
}

TEST(Ico, MalformedInputFailsWithoutReadingPastTheEnd) {
    const Bytes png = pngOf(32, 32, 1);
    const Bytes good = icoOf({png});
    const std::size_t firstEntry = 6;
    struct Case {
        const char* what;
        Bytes bytes;
    };
    const Case cases[] = {
        {"empty", {}},
        {"header cut short", Bytes(good.begin(), good.begin() + 4)},
        {"directory cut short", Bytes(good.begin(), good.begin() + 6 + 15)},
        {"image cut short", Bytes(good.begin(), good.end() - 1)},
        {"not an icon (a cursor)", patched(good, 2, 2, 2)},
        {"reserved field set", patched(good, 0, 1, 2)},
        {"no images", icoOf({})},
        {"only bitmaps", icoOf({bitmapOf(), bitmapOf()})},
        {"offset past the end", patched(good, firstEntry + 12, 0xfffffff0, 4)},
        // offset + length wraps round to a small number in 32 bits
        {"length wraps round", patched(good, firstEntry + 8, 0xffffffff, 4)},
        {"count larger than the directory", patched(good, 4, 0xffff, 2)},
        {"PNG too short for its header", icoOf({Bytes(png.begin(), png.begin() + 20)})},
        {"PNG of width zero", icoOf({pngOf(0, 32, 1)})},
        {"PNG of absurd size", icoOf({pngOf(0x7fffffff, 0x7fffffff, 1)})},
    };
    for (const Case& c : cases) {
        // A copy of exactly the case's size, so that AddressSanitizer sees any read past it.
        const auto heap = std::make_unique<std::uint8_t[]>(c.bytes.size());
        std::copy(c.bytes.begin(), c.bytes.end(), heap.get());
        const auto images = icoPngImages({heap.get(), c.bytes.size()});
        EXPECT_FALSE(images) << c.what;
    }
}

TEST(Ico, ClosestImagePrefersTheLargerOnATie) {
    const Bytes ico =
        icoOf({pngOf(16, 16, 0), pngOf(32, 32, 0), pngOf(48, 48, 0), pngOf(256, 256, 0)});
    const auto images = icoPngImages(ico);
    ASSERT_TRUE(images);
    struct Case {
        int want;
        int got;
    };
    const Case cases[] = {{16, 16}, {22, 16},   {24, 32},    {40, 48},
                          {64, 48}, {200, 256}, {1024, 256}, {1, 16}};
    for (const Case& c : cases) {
        EXPECT_EQ(closestIcoImage(*images, c.want).width, c.got) << c.want;
    }
}
