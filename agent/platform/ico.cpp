#include "ico.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

namespace {

constexpr std::size_t headerSize = 6;
constexpr std::size_t entrySize = 16;
constexpr std::array<std::uint8_t, 8> pngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// The signature, then the IHDR chunk's length and type, then its width and height.
constexpr std::size_t pngHeaderSize = 24;

std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) {
    return b[at] | (b[at + 1] << 8);
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return le16(b, at) | (le16(b, at + 2) << 16);
}
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
}

}  // namespace

Result<std::vector<IcoImage>> icoPngImages(std::span<const std::uint8_t> ico) {
    if (ico.size() < headerSize || le16(ico, 0) != 0 || le16(ico, 2) != 1) {
        return fail("not an icon file");
    }
    const std::size_t count = le16(ico, 4);
    if (ico.size() < headerSize + count * entrySize) {
        return fail("icon file cut short in its directory");
    }
    std::vector<IcoImage> images;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = headerSize + i * entrySize;
        const std::size_t length = le32(ico, entry + 8);
        const std::size_t offset = le32(ico, entry + 12);
        // Compared without adding, so that no sum of two large values wraps round.
        if (offset > ico.size() || length > ico.size() - offset) {
            return fail("icon image " + std::to_string(i) + " lies outside the file");
        }
        const auto data = ico.subspan(offset, length);
        if (data.size() < pngHeaderSize ||
            !std::equal(pngSignature.begin(), pngSignature.end(), data.begin())) {
            continue;
        }
        const std::uint32_t width = be32(data, 16);
        const std::uint32_t height = be32(data, 20);
        if (width == 0 || height == 0 || width > 4096 || height > 4096) {
            return fail("icon image " + std::to_string(i) + " has no sensible size");
        }
        images.push_back({static_cast<int>(width), static_cast<int>(height), data});
    }
    if (images.empty()) {
        return fail("the icon file holds no PNG image");
    }
    return images;
}

const IcoImage& closestIcoImage(const std::vector<IcoImage>& images, int size) {
    const auto worse = [size](const IcoImage& a, const IcoImage& b) {
        const int da = std::abs(a.width - size);
        const int db = std::abs(b.width - size);
        return da != db ? da > db : a.width < b.width;
    };
    return *std::max_element(images.begin(), images.end(), worse);
}
