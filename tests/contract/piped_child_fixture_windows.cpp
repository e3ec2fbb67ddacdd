#include <windows.h>

#include <gtest/gtest.h>

#include "piped_child_contract.h"
#include "win32.h"

namespace {

// The process handle keeps its id from being reused while the test watches.
class HandleWatch final : public ProcessWatch {
public:
    explicit HandleWatch(DWORD pid)
        : process_(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid)) {
        EXPECT_TRUE(process_) << windowsErrorText(GetLastError());
    }

    bool ended() override {
        return !process_ || WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0;
    }
    void kill() override { TerminateProcess(process_.get(), 1); }

private:
    UniqueHandle process_;
};

// An event made inheritable.
class InheritableEvent final : public InheritableHandle {
public:
    InheritableEvent() {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        event_ = UniqueHandle(CreateEventW(&inheritable, TRUE, FALSE, nullptr));
    }
    unsigned long long value() const override {
        return static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(event_.get()));
    }

private:
    UniqueHandle event_;
};

}  // namespace

std::unique_ptr<InheritableHandle> openInheritableHandle() {
    return std::make_unique<InheritableEvent>();
}

std::unique_ptr<ProcessWatch> watchProcess(unsigned long pid) {
    return std::make_unique<HandleWatch>(static_cast<DWORD>(pid));
}

// CreateProcessW's failure, whatever the program.
std::string startFailurePrefix(const std::string&) {
    return "CreateProcessW failed: ";
}

// What kill()'s TerminateProcess gives it.
int killedStatus() {
    return 1;
}
