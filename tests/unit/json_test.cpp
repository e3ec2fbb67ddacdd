// Text from outside (device.json, the input channel, the signalling socket) that once ended the
// agent or slipped past it: a byte-order mark before the JSON, nesting deep enough to exhaust a
// thread's stack, and text hidden behind a NUL byte.
#include <gtest/gtest.h>

#include <string>

#include "identity.h"
#include "input.h"
#include "json.h"
#include "signalling.h"

namespace {

std::string nested(int depth, std::string_view inner = "1") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

}  // namespace

TEST(OutsideJson, AByteOrderMarkReadsAsTheTextWithoutIt) {
    const std::string bom(utf8ByteOrderMark);

    auto identity = decodeDeviceIdentity(bom + R"({"device_secret":"s3cret"})");
    ASSERT_TRUE(identity) << identity.error().message();
    ASSERT_TRUE(*identity);
    EXPECT_EQ((*identity)->deviceSecret, "s3cret");

    auto event = decodeInputEvent(bom + R"({"type":"mousemove","x":0.5,"y":0.25})");
    ASSERT_TRUE(event) << event.error().message();
    EXPECT_EQ(event->type, "mousemove");
    EXPECT_TRUE(decodeInputEvent(bom + "{}"));

    auto msg = decodeSignalMsg(bom + R"({"type":"incoming-viewer"})");
    ASSERT_TRUE(msg) << msg.error().message();
    EXPECT_EQ(msg->type, "incoming-viewer");

    auto compact = compactJson(bom + R"({ "a" : [1, 2] })");
    ASSERT_TRUE(compact);
    EXPECT_EQ(*compact, R"({"a":[1,2]})");

    // Only at the very start, as nlohmann-json reads it, and only one: nlohmann-json would skip
    // a second one too, and the walk for the members' raw text then started on the mark.
    EXPECT_FALSE(jsonObjectMembers(" " + bom + "{}"));
    EXPECT_FALSE(jsonObjectMembers(bom + bom + R"({"a":"s"})"));
    EXPECT_FALSE(decodeDeviceIdentity(bom + bom + R"({"device_secret":"s3cret"})"));
    EXPECT_FALSE(compactJson(bom + bom + "{}"));
    EXPECT_FALSE(jsonStringValue(bom + R"("s")", "a"));
}

TEST(OutsideJson, NestingDeeperThanTheLimitIsMalformedNotAStackOverflow) {
    struct Case {
        int depth;
        bool accepted;
    };
    for (const Case c :
         {Case{maxJsonDepth - 1, true}, Case{maxJsonDepth, false}, Case{32'000, false}}) {
        // Inside the top-level object, so the object itself is one level more.
        const std::string member = R"({"x":)" + nested(c.depth) + "}";
        EXPECT_EQ(bool(jsonObjectMembers(member)), c.accepted) << c.depth;
        EXPECT_EQ(bool(compactJson(member)), c.accepted) << c.depth;
        auto event = decodeInputEvent(R"({"type":"mousemove","x":)" + nested(c.depth) + "}");
        ASSERT_FALSE(event) << c.depth;  // an array is never a coordinate
        if (c.accepted) {
            EXPECT_EQ(event.error().message(), "\"x\" does not fit an array");
        }
        if (!c.accepted) {
            EXPECT_FALSE(decodeSignalMsg(R"({"type":"sdp-answer","data":)" + nested(c.depth) + "}"))
                << c.depth;
        }
    }
    // Brackets inside strings are text, not nesting.
    EXPECT_TRUE(jsonObjectMembers(R"({"x":")" + std::string(100'000, '[') + R"("})"));
}

TEST(OutsideJson, ANulByteMakesTheTextMalformedInsteadOfEndingIt) {
    using namespace std::string_literals;
    for (const std::string& text :
         {"{}\0junk"s, "null\0\xE2\x80\xA8<"s, "{\"type\":\"hello\"}\0"s, "\0{}"s}) {
        EXPECT_FALSE(jsonObjectMembers(text)) << text;
        EXPECT_FALSE(compactJson(text)) << text;
        EXPECT_FALSE(decodeSignalMsg(text)) << text;
        EXPECT_FALSE(decodeInputEvent(text)) << text;
        EXPECT_FALSE(decodeDeviceIdentity(text)) << text;
    }
    EXPECT_FALSE(jsonStringValue("\"a\"\0\"b\""s, "x"));
    EXPECT_FALSE(jsonBoolValue("true\0"s, "x"));
    // Escaped, it is an ordinary character.
    auto value = jsonStringValue(R"("a\u0000b")", "x");
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(*value, "a\0b"s);
}
