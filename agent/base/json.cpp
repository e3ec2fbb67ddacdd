#include "json.h"

#include <nlohmann/json.hpp>

#include "format.h"
#include "utf8.h"

namespace {

void appendUnicodeEscape(std::string& out, unsigned value) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += hex[(value >> shift) & 0xF];
    }
}

// Copies the string token starting at text[i] (the opening quote) and returns the index after
// its closing quote, adding our escapes to what is written literally.
std::size_t copyStringToken(std::string& out, std::string_view text, std::size_t i) {
    out += '"';
    for (++i; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            out += '"';
            return i + 1;
        }
        if (c == '\\') {
            out.append(text.substr(i, 2));
            i += 2;
            continue;
        }
        if (c == '<' || c == '>' || c == '&') {
            appendUnicodeEscape(out, static_cast<unsigned char>(c));
            ++i;
        } else if (text.substr(i, 3) == "\xE2\x80\xA8" || text.substr(i, 3) == "\xE2\x80\xA9") {
            appendUnicodeEscape(out, text[i + 2] == '\xA8' ? 0x2028 : 0x2029);
            i += 3;
        } else {
            out += c;
            ++i;
        }
    }
    return i;
}

// Index just past the JSON value that starts at text[i]; the text is known to be valid JSON.
std::size_t skipValue(std::string_view text, std::size_t i) {
    if (text[i] == '"') {
        for (++i; text[i] != '"'; ++i) {
            if (text[i] == '\\') {
                ++i;
            }
        }
        return i + 1;
    }
    if (text[i] == '{' || text[i] == '[') {
        int depth = 0;
        do {
            if (text[i] == '"') {
                i = skipValue(text, i);
                continue;
            }
            if (text[i] == '{' || text[i] == '[') {
                ++depth;
            } else if (text[i] == '}' || text[i] == ']') {
                --depth;
            }
            ++i;
        } while (depth > 0);
        return i;
    }
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
           text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r') {
        ++i;
    }
    return i;
}

std::size_t skipSpace(std::string_view text, std::size_t i) {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
        ++i;
    }
    return i;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Whether arrays and objects nest deeper than `limit` anywhere in `text` (strings skipped).
bool nestsDeeperThan(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > limit) {
                return true;
            }
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return false;
}

std::string_view withoutByteOrderMark(std::string_view text) {
    if (text.starts_with(utf8ByteOrderMark)) {
        text.remove_prefix(utf8ByteOrderMark.size());
    }
    return text;
}

// nlohmann-json ends its input at a NUL byte and ignores whatever follows, so "{}\0junk"
// would pass as "{}". No JSON text holds one (a string must escape it).
bool hasNul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

Result<nlohmann::json> parseValue(std::string_view raw) {
    if (nestsDeeperThan(raw, maxJsonDepth)) {
        return fail(textf("invalid JSON: nested deeper than %d levels", maxJsonDepth));
    }
    if (hasNul(raw)) {
        return fail("invalid JSON: a NUL byte");
    }
    // nlohmann-json skips one at the start of what it is given, which after the one the caller
    // took off would be a second.
    if (raw.starts_with(utf8ByteOrderMark)) {
        return fail("invalid JSON: a byte order mark that is not at the start of the text");
    }
    try {
        return nlohmann::json::parse(raw);
    } catch (const nlohmann::json::exception& e) {
        return fail(textf("invalid JSON: %s", std::string_view(e.what())));
    }
}

}  // namespace

const char* jsonTypeName(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object:
            return "an object";
        case nlohmann::json::value_t::array:
            return "an array";
        case nlohmann::json::value_t::string:
            return "a string";
        case nlohmann::json::value_t::boolean:
            return "a boolean";
        case nlohmann::json::value_t::null:
            return "null";
        default:
            return "a number";
    }
}

void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t n = decodeUtf8(text, i).length;
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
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
            case '<':
            case '>':
            case '&':
                appendUnicodeEscape(out, c);
                break;
            default:
                if (c < 0x20) {
                    appendUnicodeEscape(out, c);
                } else if (n == 3 && c == 0xE2 && text[i + 1] == '\x80' &&
                           (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
                    appendUnicodeEscape(out, text[i + 2] == '\xA8' ? 0x2028 : 0x2029);
                } else {
                    out.append(text.substr(i, n));
                }
        }
        i += n;
    }
    out += '"';
}

Result<std::string> compactJson(std::string_view text) {
    text = withoutByteOrderMark(text);
    if (nestsDeeperThan(text, maxJsonDepth) || hasNul(text) ||
        text.starts_with(utf8ByteOrderMark) || !nlohmann::json::accept(text)) {
        return fail("invalid JSON value");
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else if (c == '"') {
            i = copyStringToken(out, text, i);
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

Result<std::optional<std::vector<JsonMember>>> jsonObjectMembers(std::string_view text) {
    text = withoutByteOrderMark(text);
    Result<nlohmann::json> parsed = parseValue(text);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    if (parsed->is_null()) {
        return std::nullopt;
    }
    if (!parsed->is_object()) {
        return fail(
            textf("expected a JSON object, got %s", std::string_view(jsonTypeName(*parsed))));
    }
    // The text is valid and holds an object: walk it for each member's raw value text.
    std::vector<JsonMember> members;
    std::size_t i = skipSpace(text, 0) + 1;
    for (;;) {
        i = skipSpace(text, i);
        if (text[i] == '}') {
            break;
        }
        const std::size_t keyEnd = skipValue(text, i);
        Result<nlohmann::json> parsedKey = parseValue(text.substr(i, keyEnd - i));
        if (!parsedKey || !parsedKey->is_string()) {
            return fail("invalid JSON: a member without a name");  // the walk lost its way
        }
        std::string key = parsedKey->get<std::string>();
        i = skipSpace(text, keyEnd) + 1;  // past the colon
        i = skipSpace(text, i);
        const std::size_t valueEnd = skipValue(text, i);
        members.push_back({std::move(key), text.substr(i, valueEnd - i)});
        i = skipSpace(text, valueEnd);
        if (text[i] == ',') {
            ++i;
        }
    }
    return members;
}

const JsonMember* findJsonMember(const std::vector<JsonMember>& members, std::string_view name) {
    // Repeated keys: the later one wins, as if the members were applied in order.
    const JsonMember* exact = nullptr;
    const JsonMember* folded = nullptr;
    for (const JsonMember& member : members) {
        if (member.key == name) {
            exact = &member;
        } else if (equalsIgnoringCase(member.key, name)) {
            folded = &member;
        }
    }
    return exact ? exact : folded;
}

Result<std::string> jsonStringValue(std::string_view raw, std::string_view name) {
    Result<nlohmann::json> value = parseValue(raw);
    if (!value) {
        return std::unexpected(value.error());
    }
    if (value->is_null()) {
        return std::string();
    }
    if (!value->is_string()) {
        return fail(
            textf("%q must be a string, not %s", name, std::string_view(jsonTypeName(*value))));
    }
    return value->get<std::string>();
}

Result<void> readStringMember(const std::vector<JsonMember>& members, std::string_view key,
                              std::string& into) {
    const JsonMember* member = findJsonMember(members, key);
    if (member == nullptr) {
        return {};
    }
    Result<std::string> value = jsonStringValue(member->value, key);
    if (!value) {
        return std::unexpected(value.error());
    }
    into = std::move(*value);
    return {};
}

Result<bool> jsonBoolValue(std::string_view raw, std::string_view name) {
    Result<nlohmann::json> value = parseValue(raw);
    if (!value) {
        return std::unexpected(value.error());
    }
    if (value->is_null()) {
        return false;
    }
    if (!value->is_boolean()) {
        return fail(
            textf("%q must be a boolean, not %s", name, std::string_view(jsonTypeName(*value))));
    }
    return value->get<bool>();
}
