#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "host.h"
#include "identity.h"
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
    Result<std::optional<DeviceIdentity>> loaded = loadDeviceIdentity();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "read " + store.file() + ": is a directory");
    EXPECT_FALSE(saveDeviceIdentity({"", "s"}));
    EXPECT_FALSE(std::filesystem::exists(store.file() + ".tmp")) << "a failed save leaves nothing";
}

TEST(DeviceName, IsTheHostName) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(defaultDeviceName(), host[0] ? std::string(host) : "Unnamed PC");
    EXPECT_STREQ(platformName(), "linux");
}
