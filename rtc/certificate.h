// The DTLS certificate of a peer connection: a fresh ECDSA P-256 key and a self-signed
// certificate per connection, so that no two sessions show the same fingerprint.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "sdp.h"

struct DtlsCertificate {
    std::string pem;             // the certificate, then its private key
    SdpFingerprint fingerprint;  // SHA-256 of the certificate
};

// A random serial number; valid from one day before now until 29 days after.
Result<DtlsCertificate> newDtlsCertificate();

// The fingerprint of the first certificate in `pem` with `algorithm` ("sha-1", "sha-224",
// "sha-256", "sha-384" or "sha-512").
Result<SdpFingerprint> certificateFingerprint(std::string_view pem, std::string_view algorithm);
