// Where the encoder program is found.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "error.h"
#include "process.h"

// Where the encoder program is: beside the running program, else found on the search path by
// the facts' rules; fails when it is in neither place. When the build recorded a digest for
// the encoder it ships, one beside the program counts only when its content matches it; one
// that does not is logged and passed over as if it were not there.
Result<std::string> findFFmpeg(const SearchFacts& facts);
Result<std::string> findFFmpeg();

// The SHA-256 of the encoder this build ships beside the agent, as 64 lower-case hexadecimal
// digits, or empty for a build that recorded none (a developer's build, the Linux build). Set
// by the entry point before any other thread starts, read by any thread after.
void setShippedEncoderDigest(std::string digest);
const std::string& shippedEncoderDigest();

// Whether an encoder beside the agent whose content has `digest` may be copied and run, for a
// build that recorded `expected`: without a record any may (the digest is not even taken),
// with one only that one; a mismatch, or a digest that could not be taken, is logged.
bool encoderBesideAccepted(std::string_view fileName, std::string_view expected,
                           const std::function<Result<std::string>()>& digest);
