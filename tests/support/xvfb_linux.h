// A private X server for one test: Xvfb on the first free display, gone when the object goes.
#pragma once

#include <sys/types.h>

#include <string>

class VirtualDisplay {
public:
    // Starts Xvfb with one screen of the given size and 24-bit colour; throws when it cannot.
    explicit VirtualDisplay(int width = 1280, int height = 720);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // ":N", for DISPLAY or XOpenDisplay.
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};
