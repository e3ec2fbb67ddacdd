#include "console.h"

#include <gtest/gtest.h>

namespace {

struct ScreenCase {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> rows;
};

class ScreenTextTest : public testing::TestWithParam<ScreenCase> {};

TEST_P(ScreenTextTest, ShowsWhatATerminalWould) {
    ScreenText screen;
    for (const std::string& w : GetParam().writes) {
        screen.write(w);
    }
    EXPECT_EQ(screen.rows(), GetParam().rows);
}

// "─" and "│" are three bytes each: columns must count characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScreenTextTest,
    testing::Values(
        ScreenCase{"lines", {"ab\n", "c"}, {"ab", "c"}},
        ScreenCase{
            "spinnerFramesOverwrite", {"wait\n", "\r  |", "\r  /", "\r  -"}, {"wait", "  -"}},
        ScreenCase{"spinnerCleanupBlanksTheLine", {"\r  \\", "\r   \r"}, {"   "}},
        // Two spaces leave the frame standing in the third column.
        ScreenCase{"shortCleanupLeavesTheFrame", {"\r  \\", "\r  \r"}, {"  \\"}},
        ScreenCase{"cleanupThenText", {"\r  |", "\r   \r", "\nnext\n"}, {"   ", "next", ""}},
        ScreenCase{"overwriteInsideMultibyteRow", {"\xe2\x94\x80\xe2\x94\x80x", "\rab"}, {"abx"}},
        ScreenCase{"overwriteAsciiWithMultibyte",
                   {"abc", "\r\xe2\x94\x82"},
                   {"\xe2\x94\x82"
                    "bc"}},
        ScreenCase{"splitWritesKeepColumns",
                   {"\xe2\x94\x8c", "\xe2\x94\x80", "\r", "x"},
                   {"x\xe2\x94\x80"}}),
    [](const testing::TestParamInfo<ScreenCase>& param) { return param.param.name; });

TEST(ScreenText, ClearStartsOver) {
    ScreenText screen;
    screen.write("old\nrows");
    screen.clear();
    screen.write("new");
    EXPECT_EQ(screen.text(), "new");
}

}  // namespace
