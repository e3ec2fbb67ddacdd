#include "host.h"
#include "win32.h"

std::string defaultDeviceName() {
    std::wstring name(64, L'\0');
    for (;;) {
        DWORD size = static_cast<DWORD>(name.size());
        if (GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) {
            name.resize(size);
            break;
        }
        // On ERROR_MORE_DATA `size` holds the length needed, terminator included.
        if (GetLastError() != ERROR_MORE_DATA || size <= name.size()) {
            return "Unnamed PC";
        }
        name.assign(size, L'\0');
    }
    return name.empty() ? "Unnamed PC" : narrow(name);
}

const char* platformName() {
    return "windows";
}
