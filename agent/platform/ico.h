// The PNG images inside an ICO file: the tray takes its icon as the bytes of an ICO, and the
// desktops that want files get the PNGs in it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.h"

struct IcoImage {
    int width = 0;  // from the PNG's own header, which the directory cannot state past 255
    int height = 0;
    std::span<const std::uint8_t> png;  // a view into the ICO's bytes
};

// Every PNG-encoded image of the ICO, in directory order. Images stored as bitmaps are left
// out; an error when the bytes are not an ICO, an entry points outside them, or none is a PNG.
Result<std::vector<IcoImage>> icoPngImages(std::span<const std::uint8_t> ico);

// The image closest to `size` pixels wide, preferring a larger one to a smaller one at the same
// distance (scaling down looks better than up). `images` must not be empty.
const IcoImage& closestIcoImage(const std::vector<IcoImage>& images, int size);
