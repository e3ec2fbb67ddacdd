#include "identity.h"

#include "json.h"
#include "log.h"
#include "paths.h"

Result<std::string> deviceIdentityPath() {
    return installDirFile("device.json");
}

std::string encodeDeviceIdentity(const DeviceIdentity& identity) {
    std::string text = "{\n  \"device_id\": ";
    appendJsonString(text, identity.deviceID);
    text += ",\n  \"device_secret\": ";
    appendJsonString(text, identity.deviceSecret);
    text += "\n}";
    return text;
}

Result<std::optional<DeviceIdentity>> decodeDeviceIdentity(std::string_view text) {
    auto members = jsonObjectMembers(text);
    if (!members) {
        return std::unexpected(members.error());
    }
    if (!*members) {
        return std::nullopt;  // the text null
    }
    DeviceIdentity identity;
    for (const auto& [key, field] : {std::pair{"device_id", &identity.deviceID},
                                     std::pair{"device_secret", &identity.deviceSecret}}) {
        if (Result<void> read = readStringMember(**members, key, *field); !read) {
            return std::unexpected(read.error());
        }
    }
    if (identity.deviceSecret.empty()) {
        return std::nullopt;
    }
    return identity;
}

Result<std::optional<DeviceIdentity>> loadDeviceIdentity() {
    Result<std::string> path = deviceIdentityPath();
    if (!path) {
        return std::unexpected(path.error());
    }
    Result<std::optional<std::string>> text = readWholeFile(*path);
    if (!text && isNotRegularFile(text.error())) {
        // A link would let someone else choose the secret the agent reads; a FIFO would keep
        // the agent waiting at start. Pairing again replaces it with a file of the agent's own.
        logf("%s is not a regular file - ignored", *path);
        return std::nullopt;
    }
    if (!text) {
        return std::unexpected(text.error());
    }
    if (!*text) {
        return std::nullopt;
    }
    return decodeDeviceIdentity(**text);
}

Result<void> saveDeviceIdentity(const DeviceIdentity& identity) {
    Result<std::string> path = deviceIdentityPath();
    if (!path) {
        return std::unexpected(path.error());
    }
    return replaceFile(*path, encodeDeviceIdentity(identity));
}

Result<void> clearDeviceIdentity() {
    Result<std::string> path = deviceIdentityPath();
    if (!path) {
        return std::unexpected(path.error());
    }
    return removeFile(*path);
}
