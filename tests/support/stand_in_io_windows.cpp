/*
 * Does the standard stream work with Win32 handles, looked up anew for each read or write by the
 * numbers 0, 1 and 2. The child process gets the null device for input and output and this
 * process's own standard error, all of which have to be inheritable before createProcess() is
 * called.
 */
#include <windows.h>

#include "process_windows.h"
#include "stand_in_io.h"

namespace {

HANDLE standardHandle(int which) {
    // Indexed by stream number, so which must be 0, 1 or 2.
    static const DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    return GetStdHandle(ids[which]);
}

bool writeAll(int which, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(standardHandle(which), p, static_cast<DWORD>(size), &written, nullptr)) {
            return false;
        }
        p += written;
        size -= written;
    }
    return true;
}

}  // namespace

std::size_t readInput(void* into, std::size_t size) {
    DWORD got = 0;
    // When the writer of a pipe has closed it, ReadFile() fails instead of returning 0 bytes; both
    // mean the end of input here.
    if (!ReadFile(standardHandle(0), into, static_cast<DWORD>(size), &got, nullptr)) {
        return 0;
    }
    return got;
}

bool writeOutput(const void* data, std::size_t size) {
    return writeAll(1, data, size);
}

bool writeErrors(const void* data, std::size_t size) {
    return writeAll(2, data, size);
}

std::string streamKind(int which) {
    const HANDLE handle = standardHandle(which);
    // A process may have no standard handle at all, which gives null; INVALID_HANDLE_VALUE means
    // the lookup failed.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return "none";
    }
    DWORD mode = 0;
    switch (GetFileType(handle)) {
        case FILE_TYPE_PIPE:
            return "pipe";
        case FILE_TYPE_DISK:
            return "file";
        case FILE_TYPE_CHAR:
            // Consoles and NUL are both character devices, but GetConsoleMode() succeeds just for
            // a console.
            return GetConsoleMode(handle, &mode) ? "terminal" : "null";
        default:
            return "other";
    }
}

unsigned long processId() {
    return GetCurrentProcessId();
}

bool handleIsOpen(unsigned long long handle) {
    DWORD flags = 0;
    return GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle)),
                                &flags) != 0;
}

unsigned long startSharingErrors(const std::string& program, const std::vector<std::string>& args) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // Opened for reading and writing, so that one handle can serve as both input and output of the
    // child.
    UniqueHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    // Only an inheritable handle may be passed on.
    const HANDLE errors = standardHandle(2);
    if (!nul || !SetHandleInformation(errors, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        return 0;
    }
    Result<Started> started =
        createProcess(program, {program, args}, nul.get(), nul.get(), errors, DETACHED_PROCESS);
    // The id is read while started still holds the process handle, which keeps the id from being
    // reused.
    return started ? GetProcessId(started->process.get()) : 0;
}
