// The application icon as ICO bytes (seven PNG images, 256 down to 16 px), for the tray.
#pragma once

#include <span>

std::span<const unsigned char> appIconIco();
