#include "format.h"

#include "utf8.h"

#include <array>
#include <cstdint>

namespace {

// Characters that print as themselves inside quotes. Controls, separators other than the
// space, invisible format characters and non-characters are escaped so that a quoted value
// in the log always shows exactly what it holds.
bool printable(char32_t r) {
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) {
        return false;
    }
    if (r == 0xAD || r == 0x2028 || r == 0x2029 || (r >= 0x200B && r <= 0x200F) ||
        (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x2069) || r == 0xFEFF ||
        (r >= 0xE0000 && r <= 0xE007F)) {
        return false;
    }
    if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) {
        return false;
    }
    return !(r >= 0xE000 && r <= 0xF8FF) && r < 0xF0000;  // private use
}

// What would end a log line in some viewer (NEL, the line and paragraph separators) or turn
// the text after it around (the bidirectional embeddings, overrides and isolates).
bool breaksOrTurnsALine(char32_t r) {
    return r == 0x85 || r == 0x2028 || r == 0x2029 || (r >= 0x202A && r <= 0x202E) ||
           (r >= 0x2066 && r <= 0x2069);
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += hex[(value >> shift) & 0xF];
    }
}

std::string trimmedDecimal(std::int64_t whole, std::int64_t fraction, int fractionDigits) {
    std::string out = std::to_string(whole);
    if (fraction == 0) {
        return out;
    }
    std::string digits = std::to_string(fraction);
    digits.insert(0, static_cast<std::size_t>(fractionDigits) - digits.size(), '0');
    while (digits.back() == '0') {
        digits.pop_back();
    }
    return out + "." + digits;
}

}  // namespace

std::string escapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            appendHex(out, byte, 2);
        } else if (byte >= 0x80) {
            const Utf8Rune d = decodeUtf8(text, i);
            if (d.length == 0) {
                out += "\\x";  // not UTF-8: a viewer of the log would guess at it
                appendHex(out, byte, 2);
                ++i;
                continue;
            }
            if (breaksOrTurnsALine(d.rune)) {
                out += "\\u";
                appendHex(out, d.rune, 4);
            } else {
                out.append(text.substr(i, d.length));
            }
            i += d.length;
            continue;
        } else {
            out += c;
        }
        ++i;
    }
    return out;
}

std::string logValue(std::string_view text) {
    if (text.size() <= logValueBytes) {
        return escapeControls(text);
    }
    std::size_t cut = logValueBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;  // not inside a character
    }
    return escapeControls(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Rune d = decodeUtf8(text, i);
        if (d.length == 0) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(text[i]), 2);
            ++i;
            continue;
        }
        const char32_t r = d.rune;
        switch (r) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                if (printable(r)) {
                    out.append(text.substr(i, d.length));
                } else if (r < 0x20 || r == 0x7F) {
                    out += "\\x";
                    appendHex(out, r, 2);
                } else if (r < 0x10000) {
                    out += "\\u";
                    appendHex(out, r, 4);
                } else {
                    out += "\\U";
                    appendHex(out, r, 8);
                }
        }
        i += d.length;
    }
    out += '"';
    return out;
}

std::string durationText(std::chrono::nanoseconds duration) {
    std::int64_t ns = duration.count();
    if (ns == 0) {
        return "0s";
    }
    std::string sign = ns < 0 ? "-" : "";
    // Work on the magnitude as unsigned so the most negative value has one too.
    const std::uint64_t u =
        ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
    const auto part = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
    if (u < 1000) {
        return sign + std::to_string(u) + "ns";
    }
    if (u < 1000'000) {
        return sign + trimmedDecimal(part(u / 1000), part(u % 1000), 3) + "\xC2\xB5s";
    }
    if (u < 1000'000'000) {
        return sign + trimmedDecimal(part(u / 1000'000), part(u % 1000'000), 6) + "ms";
    }
    const std::uint64_t totalSeconds = u / 1000'000'000;
    const std::string seconds =
        trimmedDecimal(part(totalSeconds % 60), part(u % 1000'000'000), 9) + "s";
    const std::uint64_t totalMinutes = totalSeconds / 60;
    if (totalMinutes == 0) {
        return sign + seconds;
    }
    const std::uint64_t hours = totalMinutes / 60;
    const std::string minutes = std::to_string(totalMinutes % 60) + "m";
    return sign + (hours ? std::to_string(hours) + "h" : "") + minutes + seconds;
}

namespace fmt_detail {

std::string vformat(std::string_view format, std::span<const Arg> args, bool forLog) {
    std::string out;
    out.reserve(format.size() + 16 * args.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 == format.size()) {
            out += format[i];
            continue;
        }
        const char verb = format[++i];
        if (verb == '%') {
            out += '%';
            continue;
        }
        if (next == args.size()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::string_view>) {
                    if (verb == 'q') {
                        out += quote(forLog ? value.substr(0, logValueBytes) : value);
                        if (forLog && value.size() > logValueBytes) {
                            out += "... (" + std::to_string(value.size()) + " bytes)";
                        }
                    } else {
                        out += forLog ? logValue(value) : std::string(value);
                    }
                } else if constexpr (std::is_same_v<T, bool>) {
                    out += value ? "true" : "false";
                } else if constexpr (std::is_same_v<T, const Error*>) {
                    out += forLog ? logValue(value->message()) : value->message();
                } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
                    out += durationText(value);
                } else {
                    out += std::to_string(value);
                }
            },
            args[next++]);
    }
    return out;
}

}  // namespace fmt_detail
