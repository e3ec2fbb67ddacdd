// The single-instance guard: a loopback port that only one agent can hold.
#pragma once

#include <cstdint>

#include "config.h"
#include "error.h"
#include "handle.h"

// A socket descriptor on Linux, a SOCKET on Windows (whose INVALID_SOCKET is also -1 here).
void closeListener(std::intptr_t socket);
// Owns the listening socket; no connection on it is ever accepted, it only makes a second bind
// fail; true while it holds the port. The agent's flow thread only.
using SingleInstanceListener = UniqueOwner<std::intptr_t, closeListener, std::intptr_t{-1}>;

// Takes 127.0.0.1:`port` into `listener`: true when it holds the port now, false when the
// port is in use (by another agent, as far as anyone can tell). Any other failure (no loopback
// address, a port range the system keeps for itself, no sockets) is an error with the
// system's text: it says nothing about another agent.
Result<bool> takeInstancePort(SingleInstanceListener& listener,
                              std::uint16_t port = config::singleInstancePort);
