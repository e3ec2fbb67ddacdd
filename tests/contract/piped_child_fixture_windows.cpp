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

}  // namespace

std::unique_ptr<ProcessWatch> watchProcess(unsigned long pid) {
    return std::make_unique<HandleWatch>(static_cast<DWORD>(pid));
}

// CreateProcessW's failure, whatever the program.
std::string startFailurePrefix(const std::string&) {
    return "CreateProcessW failed: ";
}
