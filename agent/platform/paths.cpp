#include "paths.h"

#include "format.h"
#include "sha256.h"

namespace {

const char* const notRegularFileText = "not a regular file";

}  // namespace

Error notRegularFileError(const std::string& path) {
    return Error(textf("%s is %s", path, std::string_view(notRegularFileText)),
                 Error(notRegularFileText));
}

bool isNotRegularFile(const Error& error) {
    return error.cause() != nullptr && error.cause()->message() == notRegularFileText;
}

Result<std::string> installDir() {
    Result<std::string> base = userDataDir();
    if (!base) {
        return base;
    }
    std::string dir = joinPath(*base, installDirName);
    if (Result<void> made = makeDirs(dir); !made) {
        return std::unexpected(made.error());
    }
    return dir;
}

Result<std::string> installDirFile(std::string_view name) {
    Result<std::string> dir = installDir();
    if (!dir) {
        return dir;
    }
    return joinPath(*dir, name);
}

Result<std::string> fileSha256(const std::string& path) {
    // The encoder is a few megabytes: read whole, it needs no reading loop of its own.
    Result<std::optional<std::string>> content = readWholeFile(path);
    if (!content) {
        return std::unexpected(content.error());
    }
    if (!*content) {
        return fail(textf("%s: not found", path));
    }
    Sha256 digest;
    digest.add(**content);
    return digest.hex();
}
