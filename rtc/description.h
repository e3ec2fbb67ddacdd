// The offer/answer and candidate records the peer connection works with. Their JSON form
// belongs to the signalling protocol, not to the facility.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class SdpType { offer, pranswer, answer, rollback };

// "offer", "pranswer", "answer" or "rollback".
constexpr std::string_view sdpTypeName(SdpType type) {
    switch (type) {
        case SdpType::offer:
            return "offer";
        case SdpType::pranswer:
            return "pranswer";
        case SdpType::answer:
            return "answer";
        case SdpType::rollback:
            return "rollback";
    }
    return "";
}

struct SessionDescription {
    std::optional<SdpType> type;  // unset when the member was missing
    std::string sdp;
    bool operator==(const SessionDescription&) const = default;
};

// An ICE candidate-init as the browser's API has it.
struct CandidateInit {
    std::string candidate;
    std::optional<std::string> sdpMid;
    std::optional<std::uint16_t> sdpMLineIndex;
    std::optional<std::string> usernameFragment;
    bool operator==(const CandidateInit&) const = default;
};
