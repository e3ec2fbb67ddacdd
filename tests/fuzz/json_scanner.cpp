// The raw-value JSON scanner against nlohmann-json: wherever both accept a text they must
// read the same values, and the scanner may refuse only what nlohmann refuses, what is not an
// object (or null), or what nests deeper than our limit.
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "fuzz.h"
#include "json.h"
#include "utf8.h"

namespace {

// nlohmann's reading of the whole text. It stops at a NUL byte and ignores the rest, which the
// scanner (rightly) refuses; no JSON text holds one.
std::optional<nlohmann::json> reference(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

// Levels of arrays and objects, "{}" being one; a loop, so that deep input cannot overflow
// the fuzzer's stack.
int depthOf(const nlohmann::json& root) {
    int deepest = 0;
    std::vector<std::pair<const nlohmann::json*, int>> pending{{&root, 0}};
    while (!pending.empty()) {
        const auto [value, above] = pending.back();
        pending.pop_back();
        if (!value->is_structured()) {
            continue;
        }
        deepest = std::max(deepest, above + 1);
        for (const nlohmann::json& child : *value) {
            pending.emplace_back(&child, above + 1);
        }
    }
    return deepest;
}

bool tooDeep(const nlohmann::json& value) {
    return depthOf(value) > maxJsonDepth;
}

bool validUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = decodeUtf8(text, i).length;
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

void checkMembers(std::string_view text, const std::optional<nlohmann::json>& expected) {
    const auto members = jsonObjectMembers(text);
    if (!members) {
        FUZZ_CHECK(!expected || !(expected->is_object() || expected->is_null()) ||
                   tooDeep(*expected));
        return;
    }
    FUZZ_CHECK(expected.has_value());
    if (!*members) {
        FUZZ_CHECK(expected->is_null());
        return;
    }
    FUZZ_CHECK(expected->is_object() && !tooDeep(*expected));
    // nlohmann keeps the last of repeated keys, as findJsonMember does for an exact spelling.
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < (*members)->size(); ++i) {
        const JsonMember& member = (**members)[i];
        bool repeatedLater = false;
        for (std::size_t j = i + 1; j < (*members)->size(); ++j) {
            repeatedLater = repeatedLater || (**members)[j].key == member.key;
        }
        if (repeatedLater) {
            continue;
        }
        ++distinct;
        FUZZ_CHECK(expected->contains(member.key));
        const auto value = reference(member.value);
        FUZZ_CHECK(value && *value == (*expected)[member.key]);
        FUZZ_CHECK(findJsonMember(**members, member.key) == &member);
    }
    FUZZ_CHECK(distinct == expected->size());
}

void checkCompact(std::string_view text, const std::optional<nlohmann::json>& expected) {
    const auto compact = compactJson(text);
    if (!compact) {
        FUZZ_CHECK(!expected || tooDeep(*expected));
        return;
    }
    FUZZ_CHECK(expected && !tooDeep(*expected));
    FUZZ_CHECK(reference(*compact) == expected);
    // Safe inside an HTML page: nothing that could close a script element or start an entity.
    FUZZ_CHECK(compact->find_first_of("<>&") == std::string::npos);
    FUZZ_CHECK(compact->find("\xE2\x80\xA8") == std::string::npos &&
               compact->find("\xE2\x80\xA9") == std::string::npos);
}

void checkScalars(std::string_view text, std::optional<nlohmann::json> expected) {
    // A member's value never starts with a byte order mark, which nlohmann skips and the
    // scanner refuses.
    if (text.starts_with(utf8ByteOrderMark)) {
        expected.reset();
    }
    if (const auto value = jsonStringValue(text, "x")) {
        FUZZ_CHECK(
            expected &&
            (expected->is_null() ? value->empty() : expected->is_string() && *expected == *value));
    } else {
        FUZZ_CHECK(!expected || !(expected->is_string() || expected->is_null()) ||
                   tooDeep(*expected));
    }
    if (const auto value = jsonBoolValue(text, "x")) {
        FUZZ_CHECK(expected &&
                   (expected->is_null() ? !*value : expected->is_boolean() && *expected == *value));
    } else {
        FUZZ_CHECK(!expected || !(expected->is_boolean() || expected->is_null()));
    }
}

void checkWriter(std::string_view text) {
    std::string written;
    appendJsonString(written, text);
    const auto read = reference(written);
    FUZZ_CHECK(read && read->is_string());
    if (validUtf8(text)) {
        FUZZ_CHECK(read->get<std::string>() == text);
    }
    FUZZ_CHECK(written.find_first_of("<>&") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzzText(data, size);
    const auto expected = reference(text);
    checkMembers(text, expected);
    checkCompact(text, expected);
    checkScalars(text, expected);
    checkWriter(text);
    return 0;
}
