#include "ending.h"

#include <cstdlib>

void endProcess(int status) {
    std::_Exit(status);
}
