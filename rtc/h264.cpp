#include "h264.h"

#include <algorithm>
#include <array>

namespace {

constexpr std::uint8_t nalSliceNonIdr = 1;
constexpr std::uint8_t nalSliceIdr = 5;
constexpr std::uint8_t nalSps = 7;
constexpr std::array<std::uint8_t, 3> startCode{0, 0, 1};

bool isSlice(std::uint8_t type) {
    return type == nalSliceNonIdr || type == nalSliceIdr;
}

// The NAL types that, after a frame's slices, begin the next frame: SEI, the parameter sets,
// the access unit delimiter, and the types reserved for that place.
bool beginsFrameAfterSlices(std::uint8_t type) {
    return (type >= 6 && type <= 9) || (type >= 14 && type <= 18);
}

// Reads first_mb_in_slice, an Exp-Golomb number at the start of the slice header, from the bytes
// after the NAL header. Empty when they have not all come yet.
std::optional<std::uint32_t> firstMacroblock(std::span<const std::uint8_t> bytes) {
    std::size_t zeros = 0;  // of the emulation prevention rule, in a row
    std::size_t bit = 8;
    std::uint8_t current = 0;
    auto nextBit = [&]() -> std::optional<int> {
        if (bit == 8) {
            if (bytes.empty()) {
                return std::nullopt;
            }
            current = bytes.front();
            bytes = bytes.subspan(1);
            if (zeros >= 2 && current == 3) {  // an inserted byte, not part of the value
                zeros = 0;
                if (bytes.empty()) {
                    return std::nullopt;
                }
                current = bytes.front();
                bytes = bytes.subspan(1);
            }
            zeros = current == 0 ? zeros + 1 : 0;
            bit = 0;
        }
        return (current >> (7 - bit++)) & 1;
    };
    int leading = 0;
    for (;;) {
        const std::optional<int> b = nextBit();
        if (!b) {
            return std::nullopt;
        }
        if (*b == 1) {
            break;
        }
        if (++leading > 31) {
            return UINT32_MAX;  // not a number this stream can have: no frame begins here
        }
    }
    std::uint64_t value = 0;
    for (int i = 0; i < leading; ++i) {
        const std::optional<int> b = nextBit();
        if (!b) {
            return std::nullopt;
        }
        value = (value << 1) | static_cast<std::uint64_t>(*b);
    }
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>((std::uint64_t{1} << leading) - 1 + value, UINT32_MAX));
}

}  // namespace

bool AccessUnitCutter::scanNal(std::size_t at, std::vector<AccessUnit>& done) {
    const std::size_t header = at + 3;
    if (header >= buffer_.size()) {
        return false;
    }
    Nal nal{.type = static_cast<std::uint8_t>(buffer_[header] & 0x1f), .firstMb = 0};
    if (isSlice(nal.type)) {
        const std::optional<std::uint32_t> first =
            firstMacroblock(std::span(buffer_).subspan(header + 1));
        if (!first) {
            return false;
        }
        nal.firstMb = *first;
    }
    // A four-byte start code's leading zero belongs to the frame it opens.
    std::size_t start = at > 0 && buffer_[at - 1] == 0 ? at - 1 : at;
    const bool sliceSeen =
        std::any_of(nals_.begin(), nals_.end(), [](const Nal& n) { return isSlice(n.type); });
    if (sliceSeen &&
        (beginsFrameAfterSlices(nal.type) || (isSlice(nal.type) && nal.firstMb == 0))) {
        endUnit(start, done, true);
        start = 0;
    }
    if (nals_.empty()) {
        if (endedEarly_ && (start > 0 || (isSlice(nal.type) && nal.firstMb != 0))) {
            cutTooEarly();
        }
        endedEarly_ = false;
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start));
    }
    nals_.push_back(nal);
    return true;
}

void AccessUnitCutter::endUnit(std::size_t end, std::vector<AccessUnit>& done, bool certain) {
    AccessUnit unit;
    unit.bytes.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(end));
    const auto has = [&](std::uint8_t type) {
        return std::any_of(nals_.begin(), nals_.end(),
                           [&](const Nal& n) { return n.type == type; });
    };
    unit.keyFrame = has(nalSps) && has(nalSliceIdr);
    if (certain) {
        layout_.clear();
        for (const Nal& n : nals_) {
            if (isSlice(n.type)) {
                layout_.push_back(n.firstMb);
            }
        }
    }
    done.push_back(std::move(unit));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(end));
    nals_.clear();
}

// The last frame went out without bytes that came after it before the next start code: the
// encoder's writes were not cut as the cutter relies on.
void AccessUnitCutter::cutTooEarly() {
    ++cutsTooEarly_;
    trustWrites_ = false;
    endedEarly_ = false;
}

void AccessUnitCutter::expectLayout(std::vector<std::uint32_t> layout) {
    if (layout_.empty()) {
        layout_ = std::move(layout);
    }
}

bool AccessUnitCutter::lastSliceBegun() const {
    std::vector<std::uint32_t> slices;
    for (const Nal& n : nals_) {
        if (isSlice(n.type)) {
            slices.push_back(n.firstMb);
        }
    }
    return !layout_.empty() && slices == layout_;
}

std::vector<AccessUnit> AccessUnitCutter::take(std::span<const std::uint8_t> read) {
    std::vector<AccessUnit> done;
    buffer_.insert(buffer_.end(), read.begin(), read.end());
    std::optional<std::size_t> unread;  // a start code whose NAL unit cannot be read yet
    for (;;) {
        const auto from = buffer_.begin() + static_cast<std::ptrdiff_t>(scanned_);
        const auto found = std::search(from, buffer_.end(), startCode.begin(), startCode.end());
        if (found == buffer_.end()) {
            // A start code may straddle this read and the next.
            scanned_ = std::max(scanned_, buffer_.size() >= 2 ? buffer_.size() - 2 : 0);
            break;
        }
        const auto at = static_cast<std::size_t>(found - buffer_.begin());
        const std::size_t before = buffer_.size();
        if (!scanNal(at, done)) {
            scanned_ = at;
            unread = at;
            break;
        }
        // Ending a frame or dropping what came before it moved the bytes forward.
        scanned_ = at - (before - buffer_.size()) + 3;
    }
    if (nals_.empty()) {
        // Nothing to keep but the start code of what comes next, or the makings of one.
        std::size_t drop = buffer_.size() - std::min<std::size_t>(buffer_.size(), 3);
        if (unread) {
            drop = *unread > 0 && buffer_[*unread - 1] == 0 ? *unread - 1 : *unread;
        }
        if (drop > 0 && endedEarly_) {
            cutTooEarly();
        }
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop));
        scanned_ = unread ? *unread - drop : 0;
    } else if (buffer_.size() > maxUnitBytes) {
        buffer_.clear();
        nals_.clear();
        scanned_ = 0;
    } else if (trustWrites_ && !unread && buffer_.back() != 0 &&
               buffer_.size() % encoderWriteSize != 0 && lastSliceBegun()) {
        endUnit(buffer_.size(), done, false);
        endedEarly_ = true;
        scanned_ = 0;
    }
    return done;
}

std::optional<AccessUnit> AccessUnitCutter::finish() {
    if (nals_.empty()) {
        return std::nullopt;
    }
    // A NAL unit cut short by the end still counts for what the frame carries.
    for (auto at = buffer_.begin() + static_cast<std::ptrdiff_t>(scanned_);;) {
        at = std::search(at, buffer_.end(), startCode.begin(), startCode.end());
        if (at == buffer_.end() || at + 3 == buffer_.end()) {
            break;
        }
        nals_.push_back({.type = static_cast<std::uint8_t>(at[3] & 0x1f), .firstMb = 0});
        at += 3;
    }
    std::vector<AccessUnit> done;
    endUnit(buffer_.size(), done, true);
    scanned_ = 0;
    return std::move(done.front());
}

std::span<const std::uint8_t> sequenceParameterSet(std::span<const std::uint8_t> unit) {
    for (auto at = unit.begin();;) {
        at = std::search(at, unit.end(), startCode.begin(), startCode.end());
        if (at == unit.end() || unit.end() - at < 4) {
            return {};
        }
        at += 3;
        if ((*at & 0x1f) == nalSps) {
            auto end = std::search(at, unit.end(), startCode.begin(), startCode.end());
            while (end > at + 1 && end[-1] == 0) {
                --end;  // the next start code's leading zero
            }
            return {at + 1, end};
        }
    }
}
