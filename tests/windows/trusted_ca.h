// Trust in the signalling test server's CA for WinHTTP, which checks certificates against the
// Windows roots only.
#pragma once

#include <string>

// Adds the CA certificate in `pemPath` to the current user's Root store of the test prefix,
// once per process (and harmlessly again in a later run). Throws std::runtime_error on failure.
// Only for Wine: on real Windows the same call asks the user to confirm.
void trustCertificateAuthority(const std::string& pemPath);
