#include "ending.h"

#include <windows.h>

#include <cstdlib>

void endProcess(int status) {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    std::_Exit(status);  // not reached: the process has ended
}
