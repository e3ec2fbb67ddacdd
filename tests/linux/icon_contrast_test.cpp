// The tray icon must be seen on the panels people have: Windows 11's light taskbar, the light
// and dark panels of Linux desktops. Each image of app.ico, laid on white, black and a mid grey,
// must have enough of its shape standing out from the background by at least 3:1 (the contrast
// that graphical objects need to be made out).
#include <zlib.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "format.h"
#include "ico.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The RGBA pixels of a PNG as tools/make_icons.py writes them: 8-bit RGBA, no interlace, every
// row unfiltered. Empty for anything else.
Bytes rgbaOf(std::span<const std::uint8_t> png, int size) {
    Bytes compressed;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::uint32_t length = be32(&png[at]);
        const std::string kind(png.begin() + at + 4, png.begin() + at + 8);
        if (kind == "IHDR" && (png[at + 16] != 8 || png[at + 17] != 6 || png[at + 20] != 0)) {
            return {};
        }
        if (kind == "IDAT") {
            compressed.insert(compressed.end(), png.begin() + at + 8,
                              png.begin() + at + 8 + length);
        }
        at += 12 + length;
    }
    const std::size_t stride = static_cast<std::size_t>(size) * 4 + 1;
    Bytes raw(stride * static_cast<std::size_t>(size));
    uLongf rawSize = raw.size();
    if (uncompress(raw.data(), &rawSize, compressed.data(), compressed.size()) != Z_OK ||
        rawSize != raw.size()) {
        return {};
    }
    Bytes rgba;
    for (std::size_t row = 0; row < static_cast<std::size_t>(size); ++row) {
        if (raw[row * stride] != 0) {
            return {};
        }
        rgba.insert(rgba.end(), raw.begin() + row * stride + 1, raw.begin() + (row + 1) * stride);
    }
    return rgba;
}

// Relative luminance of an sRGB grey level, and the contrast ratio of two luminances.
double luminance(double level) {
    const double c = level / 255;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
double contrast(double a, double b) {
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

}  // namespace

TEST(TrayIcon, EveryImageStandsOutOnLightDarkAndGreyPanels) {
    std::ifstream in(std::string(SOURCE_DIR) + "/resources/app.ico", std::ios::binary);
    const Bytes ico((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Result<std::vector<IcoImage>> images = icoPngImages(ico);
    ASSERT_TRUE(images) << images.error().message();
    ASSERT_EQ(images->size(), 7u);
    for (const IcoImage& image : *images) {
        const Bytes rgba = rgbaOf(image.png, image.width);
        ASSERT_EQ(rgba.size(), static_cast<std::size_t>(image.width * image.width * 4))
            << image.width << " px: not the PNG layout the icon tool writes";
        for (const int background : {255, 0, 128}) {
            SCOPED_TRACE(textf("%d px on grey level %d", image.width, background));
            // The shape is its mostly opaque pixels; a third of them at least must stand out,
            // so the outline does on white and the white on black, and both on grey.
            int shape = 0;
            int standingOut = 0;
            for (std::size_t i = 0; i < rgba.size(); i += 4) {
                const double alpha = rgba[i + 3] / 255.0;
                if (alpha < 0.5) {
                    continue;
                }
                ++shape;
                const double seen = rgba[i] * alpha + background * (1 - alpha);
                standingOut += contrast(luminance(seen), luminance(background)) >= 3 ? 1 : 0;
            }
            ASSERT_GT(shape, 0);
            EXPECT_GE(standingOut * 3, shape) << standingOut << " of " << shape << " pixels";
        }
    }
}
