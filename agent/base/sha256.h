// SHA-256, from the system's own implementation (OpenSSL on Linux, CNG on Windows).
#pragma once

#include <memory>
#include <span>
#include <string>

#include "error.h"

// A digest over bytes given piece by piece. One thread at a time.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(std::span<const char> bytes);
    // The digest of everything added, as 64 lower-case hexadecimal digits; an error when the
    // system could not compute it. Called once, last.
    Result<std::string> hex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// 32 bytes as 64 lower-case hexadecimal digits.
std::string hexDigits(std::span<const unsigned char> bytes);
