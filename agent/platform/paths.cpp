#include "paths.h"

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
