#include "sdp.h"

#include <cctype>

namespace {

// Calls `line` for each line without its line break; stops when it returns false.
template <class F>
void forEachLine(std::string_view sdp, F line) {
    std::size_t start = 0;
    while (start < sdp.size()) {
        std::size_t end = sdp.find('\n', start);
        if (end == std::string_view::npos) {
            end = sdp.size();
        }
        std::string_view text = sdp.substr(start, end - start);
        if (text.ends_with('\r')) {
            text.remove_suffix(1);
        }
        if (!line(text, start, end)) {
            return;
        }
        start = end + 1;
    }
}

constexpr std::string_view fingerprintPrefix = "a=fingerprint:";

}  // namespace

std::vector<std::string> mediaIds(std::string_view sdp) {
    std::vector<std::string> ids;
    forEachLine(sdp, [&](std::string_view line, std::size_t, std::size_t) {
        if (line.starts_with("m=")) {
            ids.emplace_back();
        } else if (line.starts_with("a=mid:") && !ids.empty()) {
            ids.back() = line.substr(6);
        }
        return true;
    });
    return ids;
}

bool rejectsVideo(std::string_view sdp) {
    bool sawVideo = false;
    bool accepted = false;
    forEachLine(sdp, [&](std::string_view line, std::size_t, std::size_t) {
        constexpr std::string_view video = "m=video ";
        if (!line.starts_with(video)) {
            return true;
        }
        sawVideo = true;
        line.remove_prefix(video.size());
        const std::string_view port = line.substr(0, line.find(' '));
        // "0" or "0/2": a port count does not make a rejected section accepted.
        if (port.substr(0, port.find('/')) != "0") {
            accepted = true;
            return false;
        }
        return true;
    });
    return sawVideo && !accepted;
}

std::optional<SdpFingerprint> firstFingerprint(std::string_view sdp) {
    std::optional<SdpFingerprint> found;
    forEachLine(sdp, [&](std::string_view line, std::size_t, std::size_t) {
        if (!line.starts_with(fingerprintPrefix)) {
            return true;
        }
        line.remove_prefix(fingerprintPrefix.size());
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) {
            return true;
        }
        SdpFingerprint f;
        for (char c : line.substr(0, space)) {
            f.algorithm += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        for (char c : line.substr(space + 1)) {
            if (c != ' ') {
                f.value += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
        }
        found = std::move(f);
        return false;
    });
    return found;
}

std::string withFingerprint(std::string_view sdp, const SdpFingerprint& fingerprint) {
    std::string out;
    out.reserve(sdp.size());
    forEachLine(sdp, [&](std::string_view line, std::size_t start, std::size_t end) {
        if (line.starts_with(fingerprintPrefix)) {
            out += fingerprintPrefix;
            out += fingerprint.algorithm;
            out += ' ';
            out += fingerprint.value;
            out += sdp.substr(start + line.size(), end - start - line.size());
        } else {
            out += sdp.substr(start, end - start);
        }
        if (end < sdp.size()) {
            out += '\n';
        }
        return true;
    });
    return out;
}

std::string withMediaStream(std::string_view sdp, std::string_view streamId,
                            std::string_view trackId) {
    const std::string msid = std::string(streamId) + " " + std::string(trackId);
    std::string out;
    out.reserve(sdp.size() + 2 * msid.size() + 16);
    bool inVideo = false;
    bool written = false;
    forEachLine(sdp, [&](std::string_view line, std::size_t start, std::size_t end) {
        const std::string_view lineBreak =
            sdp.substr(start + line.size(), end - start - line.size());
        if (line.starts_with("m=")) {
            inVideo = line.starts_with("m=video ");
        }
        if (inVideo && line.starts_with("a=msid:")) {
            return true;  // replaced by ours after the mid
        }
        const std::size_t ssrcMsid = line.find(" msid:");
        if (inVideo && line.starts_with("a=ssrc:") && ssrcMsid != std::string_view::npos) {
            out += line.substr(0, ssrcMsid + 6);
            out += msid;
            out += lineBreak;
        } else {
            out += sdp.substr(start, end - start);
        }
        if (end < sdp.size()) {
            out += '\n';
        }
        if (inVideo && !written && line.starts_with("a=mid:")) {
            written = true;
            out += "a=msid:" + msid + std::string(lineBreak) + "\n";
        }
        return true;
    });
    return out;
}
