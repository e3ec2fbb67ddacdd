// Host names to numeric addresses through GIO: the ICE servers' names, and the ".local" names
// that browsers put in their candidates to hide their addresses.
#pragma once

#include <chrono>
#include <string>

#include "error.h"

namespace webrtcbin {

// The operating system's resolver through GIO, on the calling thread, given up after `limit`.
// An IPv4 address is preferred: the STUN and TURN servers of the configuration are reached
// over IPv4 as a rule.
Result<std::string> resolveHost(const std::string& host, std::chrono::milliseconds limit);

}  // namespace webrtcbin
