// Where the encoder program is found.
#pragma once

#include <string>

#include "error.h"
#include "process.h"

// Where the encoder program is: beside the running program, else found on the search path by
// the facts' rules; fails when it is in neither place.
Result<std::string> findFFmpeg(const SearchFacts& facts);
Result<std::string> findFFmpeg();
