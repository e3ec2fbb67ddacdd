// What outside text becomes in a log line: quoted (%q), escaped (%s, %v) and cut. Whatever the
// bytes, the line holds no raw control, line break or bidirectional control, a quoted value
// reads back as exactly the bytes it came from, and a value takes a bounded room.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "format.h"
#include "fuzz.h"
#include "utf8.h"

namespace {

// No character that ends a line or turns it around in some viewer, and valid UTF-8 throughout.
bool staysOnItsLine(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Rune d = decodeUtf8(text, i);
        if (d.length == 0) {
            return false;
        }
        const char32_t r = d.rune;
        if (r < 0x20 || r == 0x7F || r == 0x85 || r == 0x2028 || r == 0x2029 ||
            (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069)) {
            return false;
        }
        i += d.length;
    }
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

void appendUtf8(std::string& out, char32_t r) {
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

// The bytes a quoted string stands for; nullopt when it is not one quote() could write.
std::optional<std::string> unquote(std::string_view q) {
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 1; i + 1 < q.size(); ++i) {
        if (q[i] != '\\') {
            out += q[i];
            continue;
        }
        const char e = q[++i];
        const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
        if (digits == 0) {
            static constexpr std::string_view from = "\"\\abfnrtv";
            static constexpr std::string_view to = "\"\\\a\b\f\n\r\t\v";
            const std::size_t at = from.find(e);
            if (at == std::string_view::npos) {
                return std::nullopt;
            }
            out += to[at];
            continue;
        }
        std::uint32_t value = 0;
        for (std::size_t k = 0; k < digits; ++k) {
            const int h = i + 1 + k < q.size() ? hexValue(q[i + 1 + k]) : -1;
            if (h < 0) {
                return std::nullopt;
            }
            value = value * 16 + static_cast<std::uint32_t>(h);
        }
        i += digits;
        if (e == 'x') {
            out += static_cast<char>(value);
        } else {
            appendUtf8(out, value);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzzText(data, size);
    const std::string quoted = quote(text);
    FUZZ_CHECK(staysOnItsLine(quoted));
    FUZZ_CHECK(unquote(quoted) == std::string(text));
    FUZZ_CHECK(staysOnItsLine(escapeControls(text)));
    const std::string value = logValue(text);
    FUZZ_CHECK(staysOnItsLine(value));
    // Each byte kept becomes at most an escape of six; the length note is a few more.
    FUZZ_CHECK(value.size() <= 6 * logValueBytes + 32);
    const std::string line = logText("error: %s, %q", text, text);
    FUZZ_CHECK(staysOnItsLine(line));
    return 0;
}
