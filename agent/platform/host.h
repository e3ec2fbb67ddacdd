// What the agent announces about the machine it runs on.
#pragma once

#include <string>

// The host name as the system reports it, or "Unnamed PC".
std::string defaultDeviceName();
// The platform name the hello announces.
const char* platformName();
