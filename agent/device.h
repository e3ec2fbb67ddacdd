// The install directory, the stored device identity and the device's name.
#pragma once

#include <optional>
#include <string>

#include "error.h"

inline constexpr const char* installDirName = "CorvaneRemote";

// Works the path out anew and creates the directory when it is missing, so a directory deleted
// while the agent runs comes back on the next call. Any thread.
Result<std::string> installDir();

// The device secret the website issued, kept in device.json. The id is stored and written back
// but never used.
struct DeviceIdentity {
    std::string deviceID;
    std::string deviceSecret;
    bool operator==(const DeviceIdentity&) const = default;
};

// The identity store: no state of its own, each call opens and closes the file. Any thread.
Result<std::string> deviceIdentityPath();
// nullopt when nothing usable is stored (no file, or no secret in it).
Result<std::optional<DeviceIdentity>> loadDeviceIdentity();
Result<void> saveDeviceIdentity(const DeviceIdentity& identity);
Result<void> clearDeviceIdentity();

// The file's text: four lines, two-space indent, no line feed after the closing brace.
std::string encodeDeviceIdentity(const DeviceIdentity& identity);
Result<std::optional<DeviceIdentity>> decodeDeviceIdentity(std::string_view text);

// OS siblings: the host name as the system reports it, or "Unnamed PC"; and the platform name
// the hello announces.
std::string defaultDeviceName();
const char* platformName();
