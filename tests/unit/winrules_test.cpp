#include "winrules.h"

#include <gtest/gtest.h>

#include <set>

TEST(WindowsPaths, JoinCleansTheResult) {
    struct Case {
        const char* dir;
        const char* name;
        const char* out;
    };
    const Case cases[] = {
        {R"(C:\Users\me\AppData\Roaming)", "CorvaneRemote",
         R"(C:\Users\me\AppData\Roaming\CorvaneRemote)"},
        {R"(C:\Users\me\AppData\Roaming\)", "CorvaneRemote",
         R"(C:\Users\me\AppData\Roaming\CorvaneRemote)"},
        {"C:/Users/me//AppData/Roaming/", "CorvaneRemote",
         R"(C:\Users\me\AppData\Roaming\CorvaneRemote)"},
        {R"(C:\Users\.\me\..\you\AppData)", "agent.log", R"(C:\Users\you\AppData\agent.log)"},
        {R"(C:\)", "x", R"(C:\x)"},
        {R"(C:\..\..)", "x", R"(C:\x)"},
        {"C:", "x", "C:x"},
        {R"(\\server\share)", "x", R"(\\server\share\x)"},
        {R"(\\server\share\dir\\)", "x", R"(\\server\share\dir\x)"},
        {"//server/share/", "x", R"(\\server\share\x)"},
        {R"(relative\dir)", R"(..\..\..\x)", R"(..\x)"},
        {"", "x", "x"},
        {"a", "", "a"},
        {R"(C:\dir)", R"(sub\file.exe.new)", R"(C:\dir\sub\file.exe.new)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(windowsJoinPath(c.dir, c.name), c.out) << c.dir << " + " << c.name;
    }
}

TEST(WindowsPaths, CleanKeepsRootsAndVolumes) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"", "."},
        {".", "."},
        {R"(a\..)", "."},
        {R"(\)", R"(\)"},
        {R"(C:\)", R"(C:\)"},
        {"C:", "C:."},
        {R"(C:\a\b\..\..\..)", R"(C:\)"},
        {R"(\\srv\share)", R"(\\srv\share)"},
        {R"(a\\\b\.\c\)", R"(a\b\c)"},
        {R"(..\a\..\..)", R"(..\..)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(windowsCleanPath(c.in), c.out) << c.in;
    }
}

TEST(WindowsPaths, Absolute) {
    EXPECT_TRUE(windowsIsAbsolute(R"(C:\Windows)"));
    EXPECT_TRUE(windowsIsAbsolute("c:/windows"));
    EXPECT_TRUE(windowsIsAbsolute(R"(\\server\share\x)"));
    EXPECT_FALSE(windowsIsAbsolute("C:Windows"));    // relative to the drive's current directory
    EXPECT_FALSE(windowsIsAbsolute(R"(\Windows)"));  // relative to the current drive
    EXPECT_FALSE(windowsIsAbsolute("bin"));
    EXPECT_FALSE(windowsIsAbsolute("."));
    EXPECT_FALSE(windowsIsAbsolute(""));
}

TEST(WindowsPaths, DirectoryPart) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {R"(C:\Users\me\Downloads\Corvane-Remote.exe)", R"(C:\Users\me\Downloads)"},
        {R"(C:\Corvane-Remote.exe)", R"(C:\)"},
        {"C:/dir/x.exe", R"(C:\dir)"},
        {"C:x.exe", "C:"},
        {R"(\\server\share\x.exe)", R"(\\server\share\)"},
        {R"(\\server\share\dir\x.exe)", R"(\\server\share\dir)"},
        {"x.exe", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(windowsDirName(c.in), c.out) << c.in;
    }
}

TEST(WindowsPaths, FinalPathInTheUsualForm) {
    const std::string longest(259 - 3, 'a');  // "C:\" and these: 259 units, MAX_PATH with the null
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {R"(\\?\C:\Users\Me\AppData\Roaming\CorvaneRemote\Corvane-Remote.exe)",
         R"(C:\Users\Me\AppData\Roaming\CorvaneRemote\Corvane-Remote.exe)"},
        {R"(\\?\z:\tmp\x.exe)", R"(Z:\tmp\x.exe)"},
        {R"(\\?\UNC\server\share\x.exe)", R"(\\?\UNC\server\share\x.exe)"},
        {R"(\\?\Volume{1234}\x.exe)", R"(\\?\Volume{1234}\x.exe)"},
        {R"(\\?\C:\)" + longest, R"(C:\)" + longest},
        {R"(\\?\c:\)" + longest + "a", R"(\\?\C:\)" + longest + "a"},
        // Counted in UTF-16 units: U+1F600 takes two, "é" one, though both are more in UTF-8.
        {R"(\\?\C:\)" + longest.substr(2) + "\xF0\x9F\x98\x80",
         R"(C:\)" + longest.substr(2) + "\xF0\x9F\x98\x80"},
        {R"(\\?\C:\)" + longest.substr(1) + "\xF0\x9F\x98\x80",
         R"(\\?\C:\)" + longest.substr(1) + "\xF0\x9F\x98\x80"},
        {R"(\\?\C:\)" + longest.substr(1) + "\xC3\xA9", R"(C:\)" + longest.substr(1) + "\xC3\xA9"},
        {R"(d:\plain\x.exe)", R"(D:\plain\x.exe)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(windowsFinalPath(c.in), c.out) << c.in;
    }
}

TEST(WindowsCommandLine, QuotesByTheArgvRules) {
    struct Case {
        std::vector<std::string> args;
        const char* line;
    };
    const Case cases[] = {
        {{"rundll32", "url.dll,FileProtocolHandler",
          R"(C:\Users\me\AppData\Roaming\CorvaneRemote\agent.log)"},
         R"(rundll32 url.dll,FileProtocolHandler C:\Users\me\AppData\Roaming\CorvaneRemote\agent.log)"},
        {{"rundll32", R"(C:\Documents and Settings\agent.log)"},
         R"(rundll32 "C:\Documents and Settings\agent.log")"},
        {{"a", ""}, R"(a "")"},
        {{"a", "tab\there"}, "a \"tab\there\""},
        {{"a", R"(say "hi")"}, R"(a "say \"hi\"")"},
        {{"a", R"(x\"y)"}, R"(a x\\\"y)"},
        {{"a", R"(dir with space\)"}, R"(a "dir with space\\")"},
        {{"a", R"(C:\plain\)"}, R"(a C:\plain\)"},
        {{"a", R"(\\server\share)"}, R"(a \\server\share)"},
        {{"a", R"(trailing\\ "q)"}, R"(a "trailing\\ \"q")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(windowsCommandLine(c.args), c.line);
    }
}

TEST(WindowsProgramSearch, OnlyAbsoluteEntriesWithPathExt) {
    // The relative names stand for files in the current directory and in a relative PATH entry:
    // they must never be chosen, wherever their entries come in PATH.
    const std::set<std::string> files = {
        "rundll32.exe",           R"(bin\rundll32.exe)",    R"(C:\Windows\System32\rundll32.exe)",
        R"(C:\tools\ffmpeg.exe)", R"(C:\tools\script.cmd)", R"(D:\exact\prog.exe)",
    };
    const auto isFile = [&](const std::string& p) { return files.count(p) != 0; };
    const char* path = R"(.;bin;;C:\current\..\tools;"C:\Windows\System32")";
    struct Case {
        const char* name;
        const char* pathExt;
        std::optional<std::string> found;
    };
    const Case cases[] = {
        {"rundll32", "", R"(C:\Windows\System32\rundll32.exe)"},
        {"rundll32.exe", ".COM;.EXE", R"(C:\Windows\System32\rundll32.exe)"},
        {"ffmpeg", ".COM;.EXE;.BAT", R"(C:\tools\ffmpeg.exe)"},
        {"script", ".exe", std::nullopt},
        {"script", "exe;cmd", R"(C:\tools\script.cmd)"},
        {R"(D:\exact\prog)", "", R"(D:\exact\prog.exe)"},
        {R"(D:\exact\prog.exe)", "", R"(D:\exact\prog.exe)"},
        {"missing", "", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(windowsFindProgram(c.name, path, c.pathExt, isFile), c.found) << c.name;
    }
}
