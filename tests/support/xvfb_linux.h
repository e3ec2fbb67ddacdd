// A private X server for one test: Xvfb on the first free display, gone when the object goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class VirtualDisplay {
public:
    // Starts Xvfb with one screen of the given size and 24-bit colour, and any further
    // arguments (such as "-extension", "MIT-SHM" for a server without shared memory); throws
    // when it cannot.
    explicit VirtualDisplay(int width = 1280, int height = 720,
                            const std::vector<std::string>& extraArgs = {});
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // Gives the screen a new size through RandR, as a display settings tool would, and returns
    // once the server has made the change. Xvfb lets a screen grow no larger than it started;
    // throws when the size is out of that range.
    void resize(int width, int height) const;

    // ":N", for DISPLAY or XOpenDisplay.
    const std::string& name() const { return name_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};
