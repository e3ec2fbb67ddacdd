#include <limits.h>
#include <unistd.h>

#include "host.h"

std::string defaultDeviceName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "Unnamed PC";
    }
    return name;
}

const char* platformName() {
    return "linux";
}
