#include "xvfb_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Reads what Xvfb writes to its -displayfd pipe: the display number and a line feed.
std::string readDisplayNumber(int fd) {
    std::string number;
    for (;;) {
        pollfd p{.fd = fd, .events = POLLIN};
        if (poll(&p, 1, 10000) <= 0) {
            throw std::runtime_error("Xvfb did not report a display within 10 s");
        }
        char c = 0;
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error("Xvfb ended before reporting a display");
        }
        if (c == '\n') {
            return number;
        }
        number += c;
    }
}

}  // namespace

VirtualDisplay::VirtualDisplay(int width, int height, const std::vector<std::string>& extraArgs) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<const char*> argv = {"Xvfb",         "-displayfd", "3",   "-screen", "0",
                                     screen.c_str(), "-nolisten",  "tcp", "-noreset"};
    for (const std::string& arg : extraArgs) {
        argv.push_back(arg.c_str());
    }
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execvp("Xvfb", const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        throw std::runtime_error("fork failed");
    }
    try {
        name_ = ":" + readDisplayNumber(fds[0]);
    } catch (...) {
        close(fds[0]);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        throw;
    }
    close(fds[0]);
}

VirtualDisplay::~VirtualDisplay() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}
