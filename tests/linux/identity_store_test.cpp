#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "host.h"
#include "identity.h"
#include "log_capture.h"
#include "support.h"

namespace {

struct Store {
    TempDir tmp;
    ScopedEnv xdg{"XDG_DATA_HOME", tmp.path()};
    std::string file() const { return tmp / "CorvaneRemote/device.json"; }
};

}  // namespace

TEST(IdentityStore, NothingStoredIsNoError) {
    Store store;
    Result<std::optional<DeviceIdentity>> loaded = loadDeviceIdentity();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_FALSE(*loaded);
    EXPECT_TRUE(isDirectory(store.tmp / "CorvaneRemote"));
    EXPECT_FALSE(std::filesystem::exists(store.file()));
    EXPECT_TRUE(clearDeviceIdentity());
}

TEST(IdentityStore, SaveReplacesTheWholeFileAtomically) {
    Store store;
    ASSERT_TRUE(saveDeviceIdentity({"a-long-device-id", "a-much-longer-first-secret"}));
    ASSERT_TRUE(saveDeviceIdentity({"", "s2"}));
    EXPECT_EQ(readFile(store.file()), "{\n  \"device_id\": \"\",\n  \"device_secret\": \"s2\"\n}");
    EXPECT_EQ(fileMode(store.file()), 0600u);
    EXPECT_FALSE(std::filesystem::exists(store.file() + ".tmp"));
    EXPECT_EQ(loadDeviceIdentity().value(), (DeviceIdentity{"", "s2"}));

    ASSERT_TRUE(clearDeviceIdentity());
    EXPECT_FALSE(std::filesystem::exists(store.file()));
    EXPECT_FALSE(loadDeviceIdentity().value());
}

TEST(IdentityStore, UnreadableContentIsAnError) {
    Store store;
    std::filesystem::create_directories(store.tmp / "CorvaneRemote");
    for (const char* content : {"", "[]", "{\"device_secret\":", "\"s\""}) {
        writeFile(store.file(), content);
        EXPECT_FALSE(loadDeviceIdentity()) << content;
    }
    std::filesystem::remove(store.file());
    std::filesystem::create_directory(store.file());
    EXPECT_FALSE(saveDeviceIdentity({"", "s"}));
    EXPECT_FALSE(std::filesystem::exists(store.file() + ".tmp")) << "a failed save leaves nothing";
}

// A link or a FIFO in device.json's place is never read through: a link would let someone
// else choose the secret, and a FIFO without a writer would hold the agent at start.
TEST(IdentityStore, AnythingButARegularFileIsIgnoredAndSaidSo) {
    Store store;
    std::filesystem::create_directories(store.tmp / "CorvaneRemote");
    const std::string elsewhere = store.tmp / "elsewhere.json";
    writeFile(elsewhere, encodeDeviceIdentity({"id", "someone else's secret"}), 0600);
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"a link to a readable identity",
         [&] { std::filesystem::create_symlink(elsewhere, store.file()); }},
        {"a link to nothing", [&] { std::filesystem::create_symlink("missing", store.file()); }},
        {"a FIFO with no writer", [&] { ASSERT_EQ(mkfifo(store.file().c_str(), 0600), 0); }},
        {"a directory", [&] { std::filesystem::create_directory(store.file()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(store.file());
        c.arrange();
        LogCapture log;
        const Result<std::optional<DeviceIdentity>> loaded = loadDeviceIdentity();
        ASSERT_TRUE(loaded) << loaded.error().message();
        EXPECT_FALSE(*loaded);
        EXPECT_EQ(log.messages(),
                  std::vector<std::string>{store.file() + " is not a regular file - ignored"});
    }
}

// Saving never writes through a link: not one planted under the temporary name, nor one in
// device.json's place, whose target stays as it was while device.json becomes a file.
TEST(IdentityStore, SavingNeverWritesThroughALink) {
    Store store;
    std::filesystem::create_directories(store.tmp / "CorvaneRemote");
    const std::string victim = store.tmp / "victim";
    const std::string temporary = store.file() + ".tmp";
    struct Case {
        const char* name;
        std::string link;
    };
    for (const Case& c :
         {Case{"the temporary name", temporary}, Case{"device.json", store.file()}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(store.file());
        writeFile(victim, "the victim's own content", 0644);
        std::filesystem::create_symlink(victim, c.link);
        ASSERT_TRUE(saveDeviceIdentity({"id", "the secret"}));
        EXPECT_EQ(readFile(victim), "the victim's own content");
        EXPECT_FALSE(std::filesystem::is_symlink(store.file()));
        EXPECT_EQ(loadDeviceIdentity().value(), (DeviceIdentity{"id", "the secret"}));
        EXPECT_EQ(fileMode(store.file()), 0600u);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temporary)));
    }
}

TEST(DeviceName, IsTheHostName) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(defaultDeviceName(), host[0] ? std::string(host) : "Unnamed PC");
    EXPECT_STREQ(platformName(), "linux");
}
