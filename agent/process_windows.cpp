#include <vector>

#include "format.h"
#include "paths.h"
#include "process.h"
#include "win32.h"
#include "winrules.h"

namespace {

bool isFile(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(widen(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Owns an initialised attribute list for one CreateProcessW call.
class AttributeList {
public:
    explicit AttributeList(DWORD count) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, count, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list_, count, 0, &size)) {
            list_ = nullptr;
        }
    }
    ~AttributeList() {
        if (list_ != nullptr) {
            DeleteProcThreadAttributeList(list_);
        }
    }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

Result<std::string> findProgram(std::string_view name) {
    std::optional<std::string> found = windowsFindProgram(name, getEnv("PATH").value_or(""),
                                                          getEnv("PATHEXT").value_or(""), isFile);
    if (!found) {
        return fail(textf("%q: executable file not found in %%PATH%%", name));
    }
    return *found;
}

Result<void> startDetached(const Command& command) {
    Result<std::string> path = findProgram(command.program);
    if (!path) {
        return std::unexpected(path.error());
    }
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!nul) {
        return std::unexpected(callError("CreateFileW", GetLastError()));
    }
    // Inheritance is limited to the null device, so no other handle of the agent (the log
    // file, the single-instance socket) leaks into the child.
    AttributeList attributes(1);
    HANDLE inherited[] = {nul.get()};
    if (attributes.get() == nullptr ||
        !UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited, sizeof inherited, nullptr, nullptr)) {
        return std::unexpected(callError("UpdateProcThreadAttribute", GetLastError()));
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nul.get();
    startup.StartupInfo.hStdOutput = nul.get();
    startup.StartupInfo.hStdError = nul.get();
    startup.lpAttributeList = attributes.get();

    std::vector<std::string> argv{command.program};
    argv.insert(argv.end(), command.args.begin(), command.args.end());
    std::wstring commandLine = widen(windowsCommandLine(argv));
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(widen(*path).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                        &info)) {
        return std::unexpected(callError("CreateProcessW", GetLastError()));
    }
    UniqueHandle process(info.hProcess);
    UniqueHandle thread(info.hThread);
    return {};
}

Command openWithOSCommand(std::string_view target) {
    return {"rundll32", {"url.dll,FileProtocolHandler", std::string(target)}};
}
