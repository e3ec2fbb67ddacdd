// How the agent ends once its threads run: at once, with status 0, by std::_Exit on both
// systems. No destructor runs and no thread is waited for, because some of them wait for a
// person (a consent question, a tray box, the pairing console) or for the network (the
// signalling thread's read, which nothing interrupts), and an owner that stopped them would
// hang the exit or tear objects down under them. Log lines are written through at once, so
// nothing is lost, and the single-instance port closes with the process.
#pragma once

#include <cstdlib>

// Any thread.
[[noreturn]] inline void endProcess() {
    std::_Exit(0);
}
