#include "format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>

using namespace std::chrono_literals;

TEST(Format, FillsEachVerbWithItsArgument) {
    const Error cause("access is denied");
    EXPECT_EQ(textf("plain text"), "plain text");
    EXPECT_EQ(textf("100%% sure"), "100% sure");
    EXPECT_EQ(textf("could not open log file %q: %v", std::string("C:\\a b\\agent.log"), cause),
              "could not open log file \"C:\\\\a b\\\\agent.log\": access is denied");
    EXPECT_EQ(textf("retrying in %s", 32s), "retrying in 32s");
    EXPECT_EQ(textf("%d of %d", -3, 18446744073709551615ull), "-3 of 18446744073709551615");
    EXPECT_EQ(textf("%v %v %v", true, 7, "x"), "true 7 x");
    EXPECT_EQ(textf("could not start ffmpeg: %w", cause),
              "could not start ffmpeg: access is denied");
    EXPECT_EQ(textf("%d", LLONG_MIN), "-9223372036854775808");
}

TEST(Format, ErrorfKeepsTheWrappedCause) {
    const Error cause("no such file or directory");
    const Error wrapped = errorf("could not start ffmpeg: %w", cause);
    EXPECT_EQ(wrapped.message(), "could not start ffmpeg: no such file or directory");
    ASSERT_NE(wrapped.cause(), nullptr);
    EXPECT_EQ(wrapped.cause()->message(), "no such file or directory");
    EXPECT_EQ(errorf("no cause %d", 1).cause(), nullptr);
}

TEST(Format, QuotesLikeAGoStyleQuotedString) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", R"("")"},
        {R"(C:\Users\me\AppData\Roaming\CorvaneRemote\agent.log)",
         R"("C:\\Users\\me\\AppData\\Roaming\\CorvaneRemote\\agent.log")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\tb\nc\rd\a\b\f\v", R"("a\tb\nc\rd\a\b\f\v")"},
        {std::string("nul\0x", 5), R"("nul\x00x")"},
        {"\x1b[31m\x7f", R"("\x1b[31m\x7f")"},
        {"caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80\""},
        {"bad \xff\xc3 end", R"("bad \xff\xc3 end")"},
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is not UTF-8
        {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
        {"\xc2\x85|\xe2\x80\xa8|\xef\xbb\xbf", R"("\u0085|\u2028|\ufeff")"},
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quote(c.in), c.out) << c.in;
        EXPECT_EQ(textf("%q", c.in), c.out);
    }
}

TEST(Format, EscapeControlsKeepsTextOnOneLine) {
    struct Case {
        std::string_view text;
        std::string_view escaped;
    };
    const Case cases[] = {
        {"plain text, \"quoted\" and \\ kept", "plain text, \"quoted\" and \\ kept"},
        {"line\n2009/01/01 00:00:00 forged", "line\\n2009/01/01 00:00:00 forged"},
        {"cr\r tab\t bell\a del\x7f", "cr\\r tab\\t bell\\x07 del\\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        // What ends a line or turns the text around in some log viewers.
        {"nel\xc2\x85 ls\xe2\x80\xa8 ps\xe2\x80\xa9", "nel\\u0085 ls\\u2028 ps\\u2029"},
        {"\xe2\x80\xaegpj.exe \xe2\x81\xa6x\xe2\x81\xa9",
         "\\u202egpj.exe \\u2066x\\u2069"},
        {"bad \xff\xc3 utf-8", "bad \\xff\\xc3 utf-8"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escapeControls(c.text), c.escaped) << c.text;
    }
}

// A value from outside (a website's error text, a viewer's candidate) cannot fill the disk: a
// log line holds at most logValueBytes of it, cut where a character begins, and says how long
// it was; %q values likewise. Everything else about the line is as textf gives it.
TEST(Format, LogLinesCutAndEscapeTheirValues) {
    const std::string big(1'048'576, 'x');
    EXPECT_EQ(logText("error: %s", big), "error: " + std::string(300, 'x') + "... (1048576 bytes)");
    EXPECT_EQ(logText("error: %q", big),
              "error: \"" + std::string(300, 'x') + "\"... (1048576 bytes)");
    EXPECT_EQ(logText("error: %v", Error(big)),
              "error: " + std::string(300, 'x') + "... (1048576 bytes)");
    // 299 ASCII bytes and a two-byte character across the limit: the character goes whole.
    const std::string across = std::string(299, 'a') + "\xc3\xa9" + "tail";
    EXPECT_EQ(logValue(across), std::string(299, 'a') + "... (305 bytes)");
    EXPECT_EQ(logText("%s and %d", std::string_view("line\nforged"), 7), "line\\nforged and 7");
    EXPECT_EQ(textf("%s", big), big) << "texts that are not log lines are whole";
}

TEST(Format, DurationsInTheirShortForm) {
    struct Case {
        std::chrono::nanoseconds in;
        const char* out;
    };
    const Case cases[] = {
        {0s, "0s"},       {1s, "1s"},        {32s, "32s"},        {1500ms, "1.5s"},
        {250ms, "250ms"}, {1500us, "1.5ms"}, {2us, "2\xc2\xb5s"}, {999ns, "999ns"},
        {90s, "1m30s"},   {1h, "1h0m0s"},    {-2s, "-2s"},        {66'666'666ns, "66.666666ms"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(durationText(c.in), c.out);
    }
}
