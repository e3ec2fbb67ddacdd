#include "candidate.h"

#include <charconv>

#include "format.h"

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
            ++i;
        }
        const std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') {
            ++i;
        }
        if (i > start) {
            out.push_back(text.substr(start, i - start));
        }
    }
    return out;
}

template <class T>
std::optional<T> number(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::string withoutZone(std::string_view address) {
    return std::string(address.substr(0, address.find('%')));
}

}  // namespace

Result<IceCandidate> parseCandidate(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    // One attribute is one line: a line break or NUL inside it is no part of the grammar, and
    // the attribute written from it would carry the break on to the ICE agent.
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        return fail("line break or NUL inside an ICE candidate");
    }
    if (text.starts_with("a=")) {
        text.remove_prefix(2);
    }
    if (text.size() >= 10 && equalsIgnoringCase(text.substr(0, 10), "candidate:")) {
        text.remove_prefix(10);
    }
    const std::vector<std::string_view> w = words(text);
    if (w.size() < 8) {
        return fail(textf("too few fields in ICE candidate %q", text));
    }
    IceCandidate c;
    c.foundation = std::string(w[0]);
    const auto component = number<std::uint32_t>(w[1]);
    const auto priority = number<std::uint32_t>(w[3]);
    const auto port = number<std::uint16_t>(w[5]);
    if (!component || *component < 1 || *component > 256) {
        return fail(textf("bad component in ICE candidate %q", text));
    }
    if (!priority) {
        return fail(textf("bad priority in ICE candidate %q", text));
    }
    if (!port) {
        return fail(textf("bad port in ICE candidate %q", text));
    }
    c.component = *component;
    c.priority = *priority;
    c.port = *port;
    for (char ch : w[2]) {
        c.transport += ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch;
    }
    c.address = withoutZone(w[4]);
    if (c.address.empty() || w[6] != "typ") {
        return fail(textf("malformed ICE candidate %q", text));
    }
    c.type = std::string(w[7]);
    if (c.type != "host" && c.type != "srflx" && c.type != "prflx" && c.type != "relay") {
        return fail(textf("unknown type in ICE candidate %q", text));
    }
    for (std::size_t i = 8; i < w.size(); i += 2) {
        if (i + 1 == w.size()) {
            return fail(textf("attribute without a value in ICE candidate %q", text));
        }
        if (w[i] == "raddr") {
            // A zone alone ("%eth0") leaves no address, and " raddr  rport" would be written.
            c.relatedAddress = withoutZone(w[i + 1]);
            if (c.relatedAddress->empty()) {
                return fail(textf("empty related address in ICE candidate %q", text));
            }
        } else if (w[i] == "rport") {
            c.relatedPort = number<std::uint16_t>(w[i + 1]);
            if (!c.relatedPort) {
                return fail(textf("bad related port in ICE candidate %q", text));
            }
        } else {
            c.extensions.emplace_back(w[i], w[i + 1]);
        }
    }
    return c;
}

std::string candidateAttribute(const IceCandidate& c) {
    std::string out = textf("candidate:%s %d %s %d %s %d typ %s", c.foundation, c.component,
                            c.transport, c.priority, c.address, c.port, c.type);
    if (c.relatedAddress) {
        out += textf(" raddr %s rport %d", *c.relatedAddress, c.relatedPort.value_or(0));
    }
    for (const auto& [name, value] : c.extensions) {
        out += textf(" %s %s", name, value);
    }
    return out;
}

LocalCandidate localCandidate(std::string_view raw, std::uint16_t mlineIndex,
                              std::optional<std::string> mid) {
    LocalCandidate out{
        .init = {.candidate = "candidate:", .sdpMid = std::move(mid), .sdpMLineIndex = mlineIndex}};
    if (Result<IceCandidate> parsed = parseCandidate(raw)) {
        out.init.candidate = candidateAttribute(*parsed);
        out.typeName = parsed->type;
    }
    return out;
}

bool isMdnsName(std::string_view address) {
    if (address.ends_with('.')) {
        address.remove_suffix(1);
    }
    return address.size() > 6 && equalsIgnoringCase(address.substr(address.size() - 6), ".local");
}
