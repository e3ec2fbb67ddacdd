// JSON text helpers shared by the signalling record and the identity file: our escaping rules
// for writing, and access to an object's members as raw text for reading (nlohmann-json parses
// the values).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error.h"

// How deeply arrays and objects may nest in a JSON text from outside; deeper text is malformed.
// No message of ours comes near it, and code that walks a parsed value recurses once per level
// (the Windows agent's event threads have 2 MiB stacks).
inline constexpr int maxJsonDepth = 64;

// A JSON text that starts with a UTF-8 byte-order mark (Notepad writes one) reads as the text
// without it: nlohmann-json skips it, and so do the helpers below.
inline constexpr std::string_view utf8ByteOrderMark = "\xEF\xBB\xBF";

// Appends `text` as a JSON string. Besides the standard escapes, <, > and & are written as
// \u003c, \u003e and \u0026 and U+2028/U+2029 as \u2028/\u2029, so the text is safe inside an
// HTML page; bytes that are not valid UTF-8 are written as \ufffd.
void appendJsonString(std::string& out, std::string_view text);

// "an object", "an array", "a string", "a number", "a boolean" or "null": what error messages
// say of a value they cannot use, instead of printing it (it may be huge or deep).
const char* jsonTypeName(const nlohmann::json& value);

// The compact form of a JSON text (no insignificant white space), with the escapes above
// applied inside its strings; numbers and existing escapes are kept as written.
Result<std::string> compactJson(std::string_view text);

struct JsonMember {
    std::string key;
    std::string_view value;  // the raw text of the value, a view into the parsed text
};

// The members of a top-level JSON object, in document order, or nullopt for the text null.
// Any other top-level value, malformed JSON, nesting deeper than maxJsonDepth and text after the
// value are errors.
Result<std::optional<std::vector<JsonMember>>> jsonObjectMembers(std::string_view text);

// The member for `name`: a key spelled exactly so wins; otherwise the last key that matches
// without regard to (ASCII) letter case.
const JsonMember* findJsonMember(const std::vector<JsonMember>& members, std::string_view name);

// Reads the member for `key` (see findJsonMember) into `into`: a missing member leaves `into`
// as it is, null empties it, any type but a string is an error naming `key`.
Result<void> readStringMember(const std::vector<JsonMember>& members, std::string_view key,
                              std::string& into);

// A member's value as a string: null leaves it empty; any other type is an error naming `name`.
Result<std::string> jsonStringValue(std::string_view raw, std::string_view name);
Result<bool> jsonBoolValue(std::string_view raw, std::string_view name);
