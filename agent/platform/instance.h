// The single-instance guard: a loopback port that only one agent can hold.
#pragma once

#include <cstdint>

#include "config.h"
#include "handle.h"

// A socket descriptor on Linux, a SOCKET on Windows (whose INVALID_SOCKET is also -1 here).
void closeListener(std::intptr_t socket);
// Owns the listening socket; no connection on it is ever accepted, it only makes a second bind
// fail; true while it holds the port. The agent's flow thread only.
using SingleInstanceListener = UniqueOwner<std::intptr_t, closeListener, std::intptr_t{-1}>;

// True when 127.0.0.1:`port` cannot be taken, for whatever reason; otherwise `listener` holds it.
bool alreadyRunning(SingleInstanceListener& listener,
                    std::uint16_t port = config::singleInstancePort);
