#include <gtest/gtest.h>

#include "identity.h"

TEST(DeviceIdentityFile, ExactLayout) {
    EXPECT_EQ(encodeDeviceIdentity({"", "s3cret"}),
              "{\n  \"device_id\": \"\",\n  \"device_secret\": \"s3cret\"\n}");
    EXPECT_EQ(
        encodeDeviceIdentity({"id-1", "a<b>&\"c"}),
        "{\n  \"device_id\": \"id-1\",\n  \"device_secret\": \"a\\u003cb\\u003e\\u0026\\\"c\"\n}");
}

TEST(DeviceIdentityFile, TolerantReading) {
    struct Case {
        const char* text;
        std::optional<DeviceIdentity> identity;
    };
    const Case cases[] = {
        {"{\n  \"device_id\": \"\",\n  \"device_secret\": \"s\"\n}", DeviceIdentity{"", "s"}},
        {R"({"DEVICE_SECRET":"s","Device_Id":"i","extra":[1]})", DeviceIdentity{"i", "s"}},
        {R"({"device_secret":""})", std::nullopt},
        {R"({"device_id":"only an id"})", std::nullopt},
        {R"({"device_secret":null})", std::nullopt},
        {"null", std::nullopt},
    };
    for (const Case& c : cases) {
        Result<std::optional<DeviceIdentity>> decoded = decodeDeviceIdentity(c.text);
        ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().message();
        EXPECT_EQ(*decoded, c.identity) << c.text;
    }
    for (const char* bad : {"", "[]", "\"s\"", "{", R"({"device_secret":1})", "{} x"}) {
        EXPECT_FALSE(decodeDeviceIdentity(bad)) << bad;
    }
}
