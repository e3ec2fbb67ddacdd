#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>

#include "piped_child_contract.h"

namespace {

class ProcWatch final : public ProcessWatch {
public:
    explicit ProcWatch(pid_t pid) : pid_(pid) {}

    // /proc/<pid>/stat's state follows the name in parentheses, which may itself hold any.
    bool ended() override {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text;
        if (!std::getline(stat, text)) {
            return true;
        }
        const std::size_t paren = text.rfind(')');
        return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
    }
    void kill() override { ::kill(pid_, SIGKILL); }

private:
    pid_t pid_;
};

// A socket made without SOCK_CLOEXEC.
class Socket final : public InheritableHandle {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {}
    ~Socket() override { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    unsigned long long value() const override { return static_cast<unsigned long long>(fd_); }

private:
    int fd_;
};

}  // namespace

std::unique_ptr<InheritableHandle> openInheritableHandle() {
    return std::make_unique<Socket>();
}

std::unique_ptr<ProcessWatch> watchProcess(unsigned long pid) {
    return std::make_unique<ProcWatch>(static_cast<pid_t>(pid));
}

std::string startFailurePrefix(const std::string& program) {
    return "start " + program + ": ";
}

int killedStatus() {
    return 128 + SIGKILL;
}
