#include "h264.h"

#include <algorithm>

namespace {

constexpr std::uint8_t nalTypeSps = 7;

}  // namespace

std::optional<std::vector<std::uint8_t>> KeyFrameGate::pass(std::vector<std::uint8_t> piece) {
    if (open_) {
        return piece;
    }
    std::vector<std::uint8_t> joined(tail_.begin(), tail_.begin() + tailSize_);
    joined.insert(joined.end(), piece.begin(), piece.end());
    for (std::size_t i = 0; i + 3 < joined.size(); ++i) {
        if (joined[i] == 0 && joined[i + 1] == 0 && joined[i + 2] == 1 &&
            (joined[i + 3] & 0x1f) == nalTypeSps) {
            open_ = true;
            tailSize_ = 0;
            joined.erase(joined.begin(), joined.begin() + static_cast<std::ptrdiff_t>(i));
            return joined;
        }
    }
    tailSize_ = std::min(joined.size(), tail_.size());
    std::copy(joined.end() - static_cast<std::ptrdiff_t>(tailSize_), joined.end(), tail_.begin());
    return std::nullopt;
}

void KeyFrameGate::close() {
    open_ = false;
    tailSize_ = 0;
}
