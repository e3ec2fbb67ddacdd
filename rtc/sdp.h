// The few things the facility reads from or mends in session description text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The media identification of each media section, in order ("" where a section has none).
std::vector<std::string> mediaIds(std::string_view sdp);

// Whether the description turns its video down: it has video sections and every one of them
// has port 0 (an answerer that cannot decode any offered video codec answers so).
bool rejectsVideo(std::string_view sdp);

// A DTLS certificate fingerprint as "a=fingerprint:" writes it: "sha-256 AB:CD:...".
struct SdpFingerprint {
    std::string algorithm;  // lower case
    std::string value;      // upper-case hex pairs joined by colons
    bool operator==(const SdpFingerprint&) const = default;
};

// The first fingerprint of the description (session level or any media section).
std::optional<SdpFingerprint> firstFingerprint(std::string_view sdp);

// `sdp` with the value of every fingerprint line replaced by `fingerprint`.
std::string withFingerprint(std::string_view sdp, const SdpFingerprint& fingerprint);

// `sdp` with its video section naming the media stream and track it carries, in both forms
// receivers read: the section's "a=msid:" line and each "a=ssrc:N msid:" line. A receiver that
// routes packets by their SSRC, or pairs a track with its stream, needs them to agree.
std::string withMediaStream(std::string_view sdp, std::string_view streamId,
                            std::string_view trackId);
