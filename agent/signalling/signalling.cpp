#include "signalling.h"

#include <nlohmann/json.hpp>
#include <span>

#include "config.h"
#include "format.h"
#include "json.h"
#include "log.h"

namespace {

struct StringField {
    const char* key;
    std::string SignalMsg::*member;
};

// The record's string members in the order they are written; `paired`, `sdp` and `candidate`
// take their places between them in encodeSignalMsg.
constexpr StringField leadingFields[] = {
    {"type", &SignalMsg::type},
    {"device_secret", &SignalMsg::deviceSecret},
    {"device_name", &SignalMsg::deviceName},
    {"platform", &SignalMsg::platform},
    {"token", &SignalMsg::token},
    {"device_id", &SignalMsg::deviceID},
    {"pairing_code", &SignalMsg::pairingCode},
    {"expires_at", &SignalMsg::expiresAt},
};

void appendKey(std::string& out, const char* key) {
    out += out.size() > 1 ? ",\"" : "\"";
    out += key;
    out += "\":";
}

std::optional<SdpType> parseSdpType(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (SdpType type : {SdpType::offer, SdpType::pranswer, SdpType::answer, SdpType::rollback}) {
        if (lower == sdpTypeName(type)) {
            return type;
        }
    }
    return std::nullopt;
}

Result<std::vector<JsonMember>> objectOrEmpty(std::string_view json) {
    auto members = jsonObjectMembers(json);
    if (!members) {
        return std::unexpected(members.error());
    }
    return members->value_or(std::vector<JsonMember>{});
}

}  // namespace

Result<std::string> encodeSignalMsg(const SignalMsg& msg) {
    std::string out = "{";
    for (const StringField& field : leadingFields) {
        const std::string& value = msg.*field.member;
        if (field.member == &SignalMsg::type || !value.empty()) {
            appendKey(out, field.key);
            appendJsonString(out, value);
        }
    }
    if (msg.paired) {
        appendKey(out, "paired");
        out += "true";
    }
    if (!msg.message.empty()) {
        appendKey(out, "message");
        appendJsonString(out, msg.message);
    }
    for (const auto& [key, raw] :
         {std::pair{"sdp", &msg.sdp}, std::pair{"candidate", &msg.candidate}}) {
        if (raw->empty()) {
            continue;
        }
        Result<std::string> compact = compactJson(*raw);
        if (!compact) {
            return std::unexpected(errorf("%s: %w", std::string_view(key), compact.error()));
        }
        appendKey(out, key);
        out += *compact;
    }
    if (!msg.from.empty()) {
        appendKey(out, "from");
        appendJsonString(out, msg.from);
    }
    out += '}';
    return out;
}

Result<SignalMsg> decodeSignalMsg(std::string_view text) {
    auto members = jsonObjectMembers(text);
    if (!members) {
        return std::unexpected(members.error());
    }
    SignalMsg msg;
    if (!*members) {
        return msg;  // the text null
    }
    const auto& list = **members;
    constexpr StringField trailingFields[] = {
        {"message", &SignalMsg::message},
        {"from", &SignalMsg::from},
    };
    for (const auto fields : {std::span<const StringField>(leadingFields),
                              std::span<const StringField>(trailingFields)}) {
        for (const StringField& field : fields) {
            if (Result<void> read = readStringMember(list, field.key, msg.*field.member); !read) {
                return std::unexpected(read.error());
            }
        }
    }
    if (const JsonMember* member = findJsonMember(list, "paired")) {
        Result<bool> value = jsonBoolValue(member->value, "paired");
        if (!value) {
            return std::unexpected(value.error());
        }
        msg.paired = *value;
    }
    if (const JsonMember* member = findJsonMember(list, "sdp")) {
        msg.sdp = member->value;
    }
    if (const JsonMember* member = findJsonMember(list, "candidate")) {
        msg.candidate = member->value;
    }
    return msg;
}

std::string encodeSessionDescription(const SessionDescription& description) {
    std::string out = "{\"type\":";
    appendJsonString(out, description.type ? sdpTypeName(*description.type) : "");
    out += ",\"sdp\":";
    appendJsonString(out, description.sdp);
    out += '}';
    return out;
}

Result<SessionDescription> decodeSessionDescription(std::string_view json) {
    Result<std::vector<JsonMember>> members = objectOrEmpty(json);
    if (!members) {
        return std::unexpected(members.error());
    }
    SessionDescription description;
    if (const JsonMember* member = findJsonMember(*members, "type")) {
        const nlohmann::json value = nlohmann::json::parse(member->value);
        if (!value.is_string()) {
            return fail("session description type must be a string");
        }
        description.type = parseSdpType(value.get<std::string>());
        if (!description.type) {
            return fail(textf("unknown session description type %q", value.get<std::string>()));
        }
    }
    if (Result<void> sdp = readStringMember(*members, "sdp", description.sdp); !sdp) {
        return std::unexpected(sdp.error());
    }
    return description;
}

std::string encodeCandidateInit(const CandidateInit& candidate) {
    const auto optionalString = [](std::string& out, const std::optional<std::string>& value) {
        if (value) {
            appendJsonString(out, *value);
        } else {
            out += "null";
        }
    };
    std::string out = "{\"candidate\":";
    appendJsonString(out, candidate.candidate);
    out += ",\"sdpMid\":";
    optionalString(out, candidate.sdpMid);
    out += ",\"sdpMLineIndex\":";
    out += candidate.sdpMLineIndex ? std::to_string(*candidate.sdpMLineIndex) : "null";
    out += ",\"usernameFragment\":";
    optionalString(out, candidate.usernameFragment);
    out += '}';
    return out;
}

Result<CandidateInit> decodeCandidateInit(std::string_view json) {
    Result<std::vector<JsonMember>> members = objectOrEmpty(json);
    if (!members) {
        return std::unexpected(members.error());
    }
    CandidateInit candidate;
    const auto optionalString = [&](const char* key,
                                    std::optional<std::string>& into) -> Result<void> {
        const JsonMember* member = findJsonMember(*members, key);
        if (member == nullptr || member->value == "null") {
            return {};
        }
        Result<std::string> value = jsonStringValue(member->value, key);
        if (!value) {
            return std::unexpected(value.error());
        }
        into = std::move(*value);
        return {};
    };
    if (Result<void> read = readStringMember(*members, "candidate", candidate.candidate); !read) {
        return std::unexpected(read.error());
    }
    if (Result<void> mid = optionalString("sdpMid", candidate.sdpMid); !mid) {
        return std::unexpected(mid.error());
    }
    if (Result<void> fragment = optionalString("usernameFragment", candidate.usernameFragment);
        !fragment) {
        return std::unexpected(fragment.error());
    }
    if (const JsonMember* member = findJsonMember(*members, "sdpMLineIndex");
        member != nullptr && member->value != "null") {
        const nlohmann::json value = nlohmann::json::parse(member->value);
        const bool inRange = value.is_number_unsigned()  ? value.get<std::uint64_t>() <= 65535
                             : value.is_number_integer() ? value.get<std::int64_t>() >= 0 &&
                                                               value.get<std::int64_t>() <= 65535
                                                         : false;
        if (!inRange) {
            return fail(
                textf("sdpMLineIndex must be an integer from 0 to 65535, not %s", member->value));
        }
        candidate.sdpMLineIndex = static_cast<std::uint16_t>(value.get<std::uint64_t>());
    }
    return candidate;
}

SignalConn::SignalConn(std::function<void()> onConnect, std::function<void(SignalMsg)> onMessage,
                       Dialer dial, Clock& clock, std::function<void(const Error&)> onDialFailed)
    : onConnect_(std::move(onConnect)),
      onMessage_(std::move(onMessage)),
      dial_(std::move(dial)),
      onDialFailed_(std::move(onDialFailed)),
      clock_(clock) {}

void SignalConn::run(std::stop_token stop) {
    using namespace std::chrono_literals;
    while (!stop.stop_requested()) {
        std::chrono::seconds backoff = 1s;
        Result<std::unique_ptr<WebSocketConnection>> dialed = dial_();
        while (!dialed) {
            logf("signaling connection failed, retrying in %s: %v", backoff, dialed.error());
            if (onDialFailed_) {
                onDialFailed_(dialed.error());
            }
            clock_.sleep(backoff);
            if (stop.stop_requested()) {
                return;
            }
            // Compared before doubling, so the waits run 1, 2, 4, 8, 16, 32, 32 ... seconds.
            if (backoff < 30s) {
                backoff *= 2;
            }
            dialed = dial_();
        }
        logf("signaling connected");
        std::shared_ptr<WebSocketConnection> conn = std::move(*dialed);
        {
            std::lock_guard lock(connMu_);
            conn_ = conn;
        }
        if (onConnect_) {
            onConnect_();
        }
        readLoop(*conn);
        {
            std::lock_guard lock(connMu_);
            conn_.reset();
        }
        logf("signaling disconnected, will retry");
        clock_.sleep(1s);
    }
}

void SignalConn::readLoop(WebSocketConnection& conn) {
    for (;;) {
        Result<std::string> payload = conn.read();
        if (!payload) {
            return;
        }
        Result<SignalMsg> msg = decodeSignalMsg(*payload);
        if (!msg) {
            logf("could not decode signal message: %v", msg.error());
            continue;
        }
        if (onMessage_) {
            onMessage_(std::move(*msg));
        }
    }
}

void SignalConn::send(SignalMsg msg) {
    std::shared_ptr<WebSocketConnection> conn;
    {
        std::lock_guard lock(connMu_);
        conn = conn_;
    }
    if (!conn) {
        return;
    }
    Result<std::string> text = encodeSignalMsg(msg);
    if (!text) {
        logf("could not encode signal message: %v", text.error());
        return;
    }
    std::lock_guard lock(writeMu_);
    if (Result<void> written = conn->write(*text); !written) {
        logf("could not send signal message: %v", written.error());
    }
}

std::unique_ptr<SignalConn> newSignalConn(std::function<void()> onConnect,
                                          std::function<void(SignalMsg)> onMessage,
                                          std::function<void(const Error&)> onDialFailed) {
    return std::make_unique<SignalConn>(
        std::move(onConnect), std::move(onMessage), [] { return dialWebSocket(config::signalURL); },
        systemClock(), std::move(onDialFailed));
}
