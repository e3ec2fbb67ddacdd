// The single-instance guard: a loopback port that only one agent can hold.
#pragma once

#include <cstdint>
#include <utility>

#include "config.h"

// Owns the listening socket; no connection on it is ever accepted, it only makes a second bind
// fail. Main thread only.
class SingleInstanceListener {
public:
    SingleInstanceListener() = default;
    ~SingleInstanceListener();
    SingleInstanceListener(SingleInstanceListener&& other) noexcept
        : socket_(std::exchange(other.socket_, none)) {}
    SingleInstanceListener& operator=(SingleInstanceListener other) noexcept {
        std::swap(socket_, other.socket_);
        return *this;
    }

    bool holding() const { return socket_ != none; }

private:
    friend bool alreadyRunning(SingleInstanceListener&, std::uint16_t);
    // A socket descriptor on Linux, a SOCKET on Windows (whose INVALID_SOCKET is also -1 here).
    static constexpr std::intptr_t none = -1;
    std::intptr_t socket_ = none;
};

// True when 127.0.0.1:`port` cannot be taken, for whatever reason; otherwise `listener` holds it.
bool alreadyRunning(SingleInstanceListener& listener,
                    std::uint16_t port = config::singleInstancePort);
