#include <gtest/gtest.h>

#include <filesystem>

#include "paths.h"
#include "support.h"

namespace fs = std::filesystem;

TEST(InstallDir, FollowsXdgDataHomeThenHome) {
    TempDir tmp;
    struct Case {
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::string expected;  // relative to tmp
    };
    const Case cases[] = {
        {tmp / "data", tmp / "home", "data/CorvaneRemote"},
        {tmp / "data/", tmp / "home", "data/CorvaneRemote"},
        {std::nullopt, tmp / "home", "home/.local/share/CorvaneRemote"},
        {"", tmp / "home", "home/.local/share/CorvaneRemote"},
        {"relative/data", tmp / "home", "home/.local/share/CorvaneRemote"},
        {tmp / "data", std::nullopt, "data/CorvaneRemote"},
    };
    for (const Case& c : cases) {
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        Result<std::string> dir = installDir();
        ASSERT_TRUE(dir) << dir.error().message();
        EXPECT_EQ(*dir, tmp / c.expected);
        EXPECT_TRUE(fs::is_directory(*dir));
        EXPECT_EQ(fileMode(*dir), 0700u);
    }
}

TEST(InstallDir, ComesBackAfterBeingDeleted) {
    TempDir tmp;
    ScopedEnv xdg("XDG_DATA_HOME", tmp / "data");
    const std::string first = installDir().value();
    fs::remove_all(tmp / "data");
    EXPECT_EQ(installDir().value(), first);
    EXPECT_TRUE(fs::is_directory(first));
}

TEST(InstallDir, Failures) {
    TempDir tmp;
    {
        ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
        ScopedEnv home("HOME", std::nullopt);
        Result<std::string> dir = installDir();
        ASSERT_FALSE(dir);
        EXPECT_EQ(dir.error().message(), "$HOME is not defined");
    }
    {
        writeFile(tmp / "file", "x");
        ScopedEnv xdg("XDG_DATA_HOME", tmp / "file");
        Result<std::string> dir = installDir();
        ASSERT_FALSE(dir);
        EXPECT_EQ(dir.error().message(), "mkdir " + (tmp / "file") + ": not a directory");
    }
    if (geteuid() != 0) {  // root may write anywhere
        fs::create_directory(tmp / "locked");
        fs::permissions(tmp / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        ScopedEnv xdg("XDG_DATA_HOME", tmp / "locked");
        Result<std::string> dir = installDir();
        ASSERT_FALSE(dir);
        EXPECT_EQ(dir.error().message(),
                  "mkdir " + (tmp / "locked/CorvaneRemote") + ": permission denied");
    }
}

TEST(JoinPath, CleansLikeThePlatform) {
    EXPECT_EQ(joinPath("/a/b/", "c"), "/a/b/c");
    EXPECT_EQ(joinPath("/a//b/./x/..", "c"), "/a/b/c");
    EXPECT_EQ(joinPath("/", "agent.log"), "/agent.log");
    EXPECT_EQ(joinPath("", "agent.log"), "agent.log");
}
