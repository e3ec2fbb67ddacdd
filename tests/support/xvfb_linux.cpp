#include "xvfb_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Last: Xlib's macros (None, Bool, Status ...).
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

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

void VirtualDisplay::resize(int width, int height) const {
    const std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(name_.c_str()),
                                                              XCloseDisplay);
    if (!display) {
        throw std::runtime_error("cannot open " + name_);
    }
    Display* d = display.get();
    const Window root = DefaultRootWindow(d);
    int minWidth = 0;
    int minHeight = 0;
    int maxWidth = 0;
    int maxHeight = 0;
    if (!XRRGetScreenSizeRange(d, root, &minWidth, &minHeight, &maxWidth, &maxHeight) ||
        width < minWidth || height < minHeight || width > maxWidth || height > maxHeight) {
        throw std::runtime_error("the screen cannot be " + std::to_string(width) + "x" +
                                 std::to_string(height));
    }
    const std::unique_ptr<XRRScreenResources, void (*)(XRRScreenResources*)> resources(
        XRRGetScreenResources(d, root), XRRFreeScreenResources);
    if (!resources || resources->noutput < 1 || resources->ncrtc < 1) {
        throw std::runtime_error("the screen has no output to resize");
    }
    RROutput output = resources->outputs[0];
    const RRCrtc crtc = resources->crtcs[0];
    RRMode mode = 0;
    for (int i = 0; i < resources->nmode; ++i) {
        if (resources->modes[i].width == static_cast<unsigned>(width) &&
            resources->modes[i].height == static_cast<unsigned>(height)) {
            mode = resources->modes[i].id;
        }
    }
    if (mode == 0) {
        std::string name = std::to_string(width) + "x" + std::to_string(height);
        XRRModeInfo info{};
        info.width = static_cast<unsigned>(width);
        info.height = static_cast<unsigned>(height);
        info.name = name.data();
        info.nameLength = static_cast<unsigned>(name.size());
        mode = XRRCreateMode(d, root, &info);
        XRRAddOutputMode(d, output, mode);
    }
    // The monitor goes dark while the screen changes under it: it may not hang over the edge of
    // a smaller screen, nor show a mode larger than the screen it is in.
    XRRSetCrtcConfig(d, resources.get(), crtc, CurrentTime, 0, 0, 0, RR_Rotate_0, nullptr, 0);
    // At 96 dots an inch.
    XRRSetScreenSize(d, root, width, height, width * 254 / 960, height * 254 / 960);
    XRRSetCrtcConfig(d, resources.get(), crtc, CurrentTime, 0, 0, mode, RR_Rotate_0, &output, 1);
    XSync(d, False);
}
