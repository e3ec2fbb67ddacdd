/*
 * Pins the JSON form of SignalMsg and of the session descriptions and ICE candidates nested in it.
 * Encoded text is compared exactly, so member order, escaping and left-out members all count;
 * decoded values are compared as whole structs. The sdp and candidate members of a SignalMsg hold
 * JSON text rather than parsed values: the encoder checks and compacts that text into the record,
 * the decoder hands it back as it stood, and decodeSessionDescription and decodeCandidateInit read
 * it in a second step.
 */
#include "signalling.h"

#include <gtest/gtest.h>

// An empty string or a false flag is left out of the record. The type is the exception: a default
// SignalMsg still gives {"type":""}.
TEST(SignalMsgEncode, MembersInOrderEmptyOnesLeftOut) {
    struct Case {
        SignalMsg msg;
        std::string json;
    };
    // Nested JSON loses the spaces between its tokens but keeps the spelling of its numbers:
    // [1.50, -2e3,true ,null] comes out as [1.50,-2e3,true,null], so 1.50 must not turn into 1.5.
    // Inside nested strings <, > and & are escaped just as in plain members.
    const Case cases[] = {
        {{.type = "device-hello",
          .deviceSecret = "s3cret",
          .deviceName = "PC-1",
          .platform = "windows"},
         R"({"type":"device-hello","device_secret":"s3cret","device_name":"PC-1","platform":"windows"})"},
        {{.type = "device-hello", .deviceName = "PC-1", .platform = "windows"},
         R"({"type":"device-hello","device_name":"PC-1","platform":"windows"})"},
        {{.type = "consent-allow"}, R"({"type":"consent-allow"})"},
        {{}, R"({"type":""})"},
        {{.type = "t",
          .token = "k",
          .deviceID = "i",
          .pairingCode = "c",
          .expiresAt = "e",
          .paired = true,
          .message = "m",
          .sdp = "{ \"type\" : \"offer\" }",
          .candidate = "\"raw\"",
          .from = "f"},
         R"({"type":"t","token":"k","device_id":"i","pairing_code":"c","expires_at":"e","paired":true,"message":"m","sdp":{"type":"offer"},"candidate":"raw","from":"f"})"},
        {{.type = "sdp-offer", .sdp = "{\"type\":\"offer\",\n \"sdp\":\"v=0\\r\\na=<x> & y\"}"},
         R"({"type":"sdp-offer","sdp":{"type":"offer","sdp":"v=0\r\na=\u003cx\u003e \u0026 y"}})"},
        {{.type = "x", .sdp = "[1.50, -2e3,true ,null]"},
         R"({"type":"x","sdp":[1.50,-2e3,true,null]})"},
    };
    for (const Case& c : cases) {
        Result<std::string> json = encodeSignalMsg(c.msg);
        // Printing the error here tells which rule refused the row; dereferencing a failed result
        // below would not be valid.
        ASSERT_TRUE(json) << json.error().message();
        EXPECT_EQ(*json, c.json);
    }
}

TEST(SignalMsgEncode, EscapesForHtmlAndRepairsUtf8) {
    const SignalMsg msg{.type = "error",
                        .message = "<b>&\"\\\n\x01\xe2\x80\xa8\xe2\x80\xa9 caf\xc3\xa9 \xff"};
    // Built from three literals: the raw ones hold escapes as the encoder spells them, and the
    // ordinary one in the middle produces the two real bytes of é.
    EXPECT_EQ(encodeSignalMsg(msg).value(),
              R"({"type":"error","message":"\u003cb\u003e\u0026\"\\\n\u0001\u2028\u2029 caf)"
              "\xc3\xa9"
              R"( \ufffd"})");
    // Text that is already JSON gets the same escaping when it is put into the record.
    const SignalMsg nested{.type = "ice-candidate",
                           .candidate = "{\"candidate\":\"a\xe2\x80\xa8<\"}"};
    EXPECT_EQ(encodeSignalMsg(nested).value(),
              R"({"type":"ice-candidate","candidate":{"candidate":"a\u2028\u003c"}})");
}

// Nested text is checked while the record is encoded, so a cut-off object or bare words fail the
// whole encoding instead of producing a malformed record.
TEST(SignalMsgEncode, InvalidNestedJsonIsAnError) {
    EXPECT_FALSE(encodeSignalMsg({.type = "sdp-offer", .sdp = "{\"type\":"}));
    EXPECT_FALSE(encodeSignalMsg({.type = "ice-candidate", .candidate = "not json"}));
}

TEST(SignalMsgDecode, Accepted) {
    struct Case {
        const char* json;
        SignalMsg msg;
    };
    const Case cases[] = {
        {R"({"type":"device-registered","device_secret":"abc","pairing_code":"K7P2QX9D","expires_at":"2026-12-15T20:00:00Z"})",
         {.type = "device-registered",
          .deviceSecret = "abc",
          .pairingCode = "K7P2QX9D",
          .expiresAt = "2026-12-15T20:00:00Z"}},
        {R"({"TYPE":"device-ready","Pairing_Code":"X","PAIRED":false})",
         {.type = "device-ready", .pairingCode = "X"}},
        {R"({"type":"device-ready","paired":true,"unknown":[1,{"a":2}]})",
         {.type = "device-ready", .paired = true}},
        {R"({"Type":"wrong","type":"right","TYPE":"wrong too"})", {.type = "right"}},
        {R"({"TYPE":"first","Type":"last"})", {.type = "last"}},
        {R"({"type":"x","message":null,"paired":null})", {.type = "x"}},
        {"null", {}},
        {" { } ", {}},
        {R"({"type":"sdp-answer","sdp":{ "type": "answer", "sdp": "v=0" }})",
         {.type = "sdp-answer", .sdp = R"({ "type": "answer", "sdp": "v=0" })"}},
        {R"({"type":"x","sdp":"a string","candidate":null})",
         {.type = "x", .sdp = R"("a string")", .candidate = "null"}},
        {R"({"type":"device-claimed"})", {.type = "device-claimed"}},
        {R"({"type":"caf\u00e9 \ud83d\ude00"})", {.type = "caf\xc3\xa9 \xf0\x9f\x98\x80"}},
    };
    for (const Case& c : cases) {
        Result<SignalMsg> msg = decodeSignalMsg(c.json);
        ASSERT_TRUE(msg) << c.json << ": " << msg.error().message();
        EXPECT_EQ(*msg, c.msg) << c.json;
    }
}

// One member of the wrong type fails the record even when the others are good, so no half-filled
// message comes out. The top level has to be an object; the only other value accepted is null, in
// the table above.
TEST(SignalMsgDecode, RejectedAsAWhole) {
    const char* cases[] = {
        R"({"type":7,"pairing_code":"X"})",
        R"({"type":"device-ready","paired":"true"})",
        R"({"type":"x","message":{}})",
        R"({"type":"x"} trailing)",
        R"({"type":"x",})",
        R"([{"type":"x"}])",
        R"("device-ready")",
        "42",
        "",
        "{",
    };
    for (const char* json : cases) {
        EXPECT_FALSE(decodeSignalMsg(json)) << json;
    }
}

TEST(SessionDescriptionJson, RoundTripAndRules) {
    EXPECT_EQ(encodeSessionDescription({SdpType::offer, "v=0\r\n"}),
              R"({"type":"offer","sdp":"v=0\r\n"})");
    struct Case {
        const char* json;
        std::optional<SessionDescription> description;  // nullopt: a decoding error
    };
    // The type name matches in any case. A missing type is allowed and stays unset, but a type
    // that is present has to be a known name: null, a number and "bogus" are errors. A missing sdp
    // reads as empty.
    const Case cases[] = {
        {R"({"type":"answer","sdp":"v=0"})", SessionDescription{SdpType::answer, "v=0"}},
        {R"({"type":"Answer","sdp":"v=0"})", SessionDescription{SdpType::answer, "v=0"}},
        {R"({"TYPE":"PRANSWER"})", SessionDescription{SdpType::pranswer, ""}},
        {R"({"sdp":"v=0"})", SessionDescription{std::nullopt, "v=0"}},
        {R"({"type":"bogus","sdp":"v=0"})", std::nullopt},
        {R"({"type":null,"sdp":"v=0"})", std::nullopt},
        {R"({"type":1,"sdp":"v=0"})", std::nullopt},
        {R"("an sdp string")", std::nullopt},
    };
    for (const Case& c : cases) {
        Result<SessionDescription> decoded = decodeSessionDescription(c.json);
        EXPECT_EQ(decoded.has_value(), c.description.has_value()) << c.json;
        // When only one side has a value, the check above has already reported it; this guard
        // keeps the comparison from dereferencing the empty one.
        if (decoded && c.description) {
            EXPECT_EQ(*decoded, *c.description) << c.json;
        }
    }
}

// Unlike a SignalMsg, which leaves empty members out, a candidate writes its unset members as
// null.
TEST(CandidateInitJson, AllFourMembersAlwaysWritten) {
    EXPECT_EQ(
        encodeCandidateInit({"candidate:1 1 UDP 2122 10.0.0.1 5000 typ host", "0", 0, {}}),
        R"({"candidate":"candidate:1 1 UDP 2122 10.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null})");
    EXPECT_EQ(encodeCandidateInit({}),
              R"({"candidate":"","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null})");
}

TEST(CandidateInitJson, Decoding) {
    struct Case {
        const char* json;
        std::optional<CandidateInit> candidate;
    };
    // The index has to be a whole number from 0 to 65535. The largest 64-bit value,
    // 18446744073709551615, is there because cutting it down to 16 bits would give 65535, which
    // looks valid.
    const Case cases[] = {
        {R"({"candidate":"candidate:x","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"uf"})",
         CandidateInit{"candidate:x", "0", 0, "uf"}},
        {R"({"candidate":"candidate:x"})", CandidateInit{"candidate:x", {}, {}, {}}},
        {R"({"candidate":"c","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null})",
         CandidateInit{"c", {}, {}, {}}},
        {R"({"candidate":"c","sdpMLineIndex":65535})", CandidateInit{"c", {}, 65535, {}}},
        {R"({"candidate":"c","sdpMLineIndex":65536})", std::nullopt},
        {R"({"candidate":"c","sdpMLineIndex":-1})", std::nullopt},
        {R"({"candidate":"c","sdpMLineIndex":1.5})", std::nullopt},
        {R"({"candidate":"c","sdpMLineIndex":"0"})", std::nullopt},
        {R"({"candidate":"c","sdpMLineIndex":18446744073709551615})", std::nullopt},
        {R"({"candidate":7})", std::nullopt},
        {R"({"candidate":"c","sdpMid":0})", std::nullopt},
    };
    for (const Case& c : cases) {
        Result<CandidateInit> decoded = decodeCandidateInit(c.json);
        EXPECT_EQ(decoded.has_value(), c.candidate.has_value()) << c.json;
        if (decoded && c.candidate) {
            EXPECT_EQ(*decoded, *c.candidate) << c.json;
        }
    }
}
