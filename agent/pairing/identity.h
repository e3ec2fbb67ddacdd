// The stored device identity.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"

// The device secret the website issued, kept in device.json. The id is stored and written back
// but never used.
struct DeviceIdentity {
    std::string deviceID;
    std::string deviceSecret;
    bool operator==(const DeviceIdentity&) const = default;
};

// The identity store: no state of its own, each call opens and closes the file. Any thread.
Result<std::string> deviceIdentityPath();
// nullopt when nothing usable is stored (no file, no secret in it, or something other than a
// regular file in its place, which is logged and not read).
Result<std::optional<DeviceIdentity>> loadDeviceIdentity();
Result<void> saveDeviceIdentity(const DeviceIdentity& identity);
Result<void> clearDeviceIdentity();

// The file's text: four lines, two-space indent, no line feed after the closing brace.
std::string encodeDeviceIdentity(const DeviceIdentity& identity);
Result<std::optional<DeviceIdentity>> decodeDeviceIdentity(std::string_view text);
