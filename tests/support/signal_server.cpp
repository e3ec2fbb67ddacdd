#include "signal_server.h"

#include "config.h"
#include "proxy.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

const char* modeName(ListenMode mode) {
    switch (mode) {
        case ListenMode::normal:
            return "normal";
        case ListenMode::refuse:
            return "refuse";
        case ListenMode::stall:
            return "stall";
        case ListenMode::badAccept:
            return "bad-accept";
        case ListenMode::plain:
            return "plain";
        case ListenMode::untrustedCert:
            return "untrusted-cert";
        case ListenMode::wrongHostCert:
            return "wrong-host-cert";
    }
    return "normal";
}

json readInfo() {
    const char* variable = std::getenv("CORVANE_SIGNAL_SERVER_INFO");
    if (variable == nullptr || *variable == '\0') {
        throw std::runtime_error(
            "CORVANE_SIGNAL_SERVER_INFO is not set: run this test through ctest, whose fixture "
            "signal_server starts the server, or run `scripts/signal-server start DIR` and set "
            "it to DIR/info.json");
    }
    const std::string path = nativePath(variable);
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    try {
        return json::parse(text.str());
    } catch (const json::exception&) {
        throw std::runtime_error("no signal server info in " + path +
                                 " (is the server running? scripts/signal-server start DIR)");
    }
}

// One of the commands' answers or events, in the words of the test that sees it fail.
std::runtime_error serverError(const json& request, const json& reply) {
    return std::runtime_error("signal server: " + request.value("cmd", std::string("?")) + ": " +
                              reply.value("error", std::string("failed")));
}

}  // namespace

SignalServer SignalServer::start(ListenMode mode, std::uint16_t port) {
    const json info = readInfo();
    SignalServer server(ControlSocket::connectTo(info.at("control").get<std::uint16_t>()));
    server.listen(mode, port);
    return server;
}

void SignalServer::listen(ListenMode mode, std::uint16_t port) {
    const json reply = command({{"cmd", "listen"}, {"mode", modeName(mode)}, {"port", port}});
    port_ = reply.at("port").get<std::uint16_t>();
    plain_ = mode == ListenMode::plain;
}

std::string SignalServer::url() const {
    return std::string(plain_ ? "ws" : "wss") + "://localhost:" + std::to_string(port_) +
           "/api/remote-devices/socket";
}

std::string SignalServer::caPath() {
    return nativePath(readInfo().at("ca").get<std::string>());
}

json SignalServer::command(json request) {
    const int id = nextId_++;
    request["id"] = id;
    socket_.sendAll(request.dump() + "\n");
    // Every command is answered at once; only a hung server takes longer.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
        if (const auto found = replies_.find(id); found != replies_.end()) {
            json reply = std::move(found->second);
            replies_.erase(found);
            if (reply.contains("error")) {
                throw serverError(request, reply);
            }
            return reply;
        }
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            throw std::runtime_error("signal server: no answer to " + request.dump());
        }
        pump(std::chrono::ceil<std::chrono::milliseconds>(left));
    }
}

bool SignalServer::pump(std::chrono::milliseconds timeout) {
    if (!socket_.receive(buffered_, timeout)) {
        return false;
    }
    std::size_t start = 0;
    for (std::size_t end; (end = buffered_.find('\n', start)) != std::string::npos;
         start = end + 1) {
        json line = json::parse(std::string_view(buffered_).substr(start, end - start));
        if (line.contains("event")) {
            const std::string kind = line["event"].get<std::string>();
            events_[kind].push_back(std::move(line));
        } else if (line.contains("id") && line["id"].is_number_integer()) {
            const int id = line["id"].get<int>();
            replies_.insert_or_assign(id, std::move(line));
        } else {
            throw std::runtime_error("signal server: " + line.dump());
        }
    }
    buffered_.erase(0, start);
    return true;
}

std::optional<json> SignalServer::waitEvent(std::string_view kind,
                                            std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (const auto queue = events_.find(kind);
            queue != events_.end() && !queue->second.empty()) {
            json event = std::move(queue->second.front());
            queue->second.pop_front();
            return event;
        }
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            return std::nullopt;
        }
        pump(std::chrono::ceil<std::chrono::milliseconds>(left));
    }
}

std::optional<std::string> SignalServer::waitHandshake(std::chrono::milliseconds timeout) {
    if (auto event = waitEvent("handshake", timeout)) {
        return event->at("request").get<std::string>();
    }
    return std::nullopt;
}

std::optional<ServerFrame> SignalServer::waitFrame(std::chrono::milliseconds timeout) {
    if (auto event = waitEvent("frame", timeout)) {
        return ServerFrame{event->at("opcode").get<int>(), event->at("fin").get<bool>(),
                           event->at("masked").get<bool>(),
                           base64Decode(event->at("payload_b64").get<std::string>()),
                           event->at("rsv").get<int>()};
    }
    return std::nullopt;
}

std::optional<std::string> SignalServer::waitMessage(std::chrono::milliseconds timeout) {
    if (auto event = waitEvent("message", timeout)) {
        return base64Decode(event->at("payload_b64").get<std::string>());
    }
    return std::nullopt;
}

bool SignalServer::waitDisconnect(std::chrono::milliseconds timeout) {
    return waitEvent("disconnect", timeout).has_value();
}

void SignalServer::send(std::string_view text) {
    command({{"cmd", "send"}, {"text_b64", base64Encode(text)}});
}

void SignalServer::sendBinary(std::string_view bytes) {
    command({{"cmd", "send"}, {"binary_b64", base64Encode(bytes)}});
}

void SignalServer::ping(std::string_view payload) {
    command({{"cmd", "ping"}, {"payload_b64", base64Encode(payload)}});
}

void SignalServer::close(int code) {
    command({{"cmd", "close"}, {"code", code}});
}

void SignalServer::drop() {
    command({{"cmd", "drop"}});
}

void SignalServer::sendFrame(int opcode, bool fin, std::string_view payload, int rsv, bool mask) {
    command({{"cmd", "frame"},
             {"opcode", opcode},
             {"fin", fin},
             {"rsv", rsv},
             {"mask", mask},
             {"payload_b64", base64Encode(payload)}});
}

std::uint16_t SignalServer::proxy(std::string_view kind, std::string_view user,
                                  std::string_view pass) {
    const json reply = command({{"cmd", "proxy"},
                                {"kind", std::string(kind)},
                                {"user", std::string(user)},
                                {"pass", std::string(pass)}});
    return reply.at("port").get<std::uint16_t>();
}

namespace {

constexpr std::string_view base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64Encode(std::string_view bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 3; ++j) {
            group = (group << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
        }
        for (std::size_t j = 0; j < 4; ++j) {
            text += j <= n ? base64Alphabet[(group >> (18 - 6 * j)) & 0x3f] : '=';
        }
    }
    return text;
}

std::string base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        throw std::runtime_error("base64 of a length not a multiple of 4");
    }
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t group = 0;
        std::size_t padding = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            const bool last = i + 4 == text.size();
            std::size_t value = 0;
            if (c == '=' && last && j >= 2 && (j == 3 || text[i + 3] == '=')) {
                ++padding;
            } else if (padding > 0 || (value = base64Alphabet.find(c)) == std::string_view::npos) {
                throw std::runtime_error("not base64: " + std::string(text.substr(i, 4)));
            }
            group = (group << 6) | static_cast<std::uint32_t>(value);
        }
        for (std::size_t j = 0; j < 3 - padding; ++j) {
            bytes += static_cast<char>((group >> (16 - 8 * j)) & 0xff);
        }
    }
    return bytes;
}

std::string wineDrivePath(std::string_view path) {
    if (!path.starts_with('/')) {
        return std::string(path);
    }
    std::string converted = "Z:" + std::string(path);
    for (char& c : converted) {
        if (c == '/') {
            c = '\\';
        }
    }
    return converted;
}

std::uint16_t agentSignalPort() {
    const Result<WebSocketUrl> url = parseWebSocketUrl(config::signalURL);
    if (!url || url->host != "localhost") {
        throw std::runtime_error(std::string("the agent under test dials ") + config::signalURL +
                                 ", not the test server: configure with a test preset");
    }
    return url->port;
}
