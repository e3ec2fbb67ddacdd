// How the agent ends once its threads run: at once, with the status given, and no destructor
// runs and no thread is waited for, because some of them wait for a person (a consent question,
// a tray box, the pairing console) or for the network (the signalling thread's read, which
// nothing interrupts), and an owner that stopped them would hang the exit or tear objects down
// under them. Log lines are written through at once, so nothing is lost, and the
// single-instance port closes with the process. On Windows not by ExitProcess, which first runs
// every DLL's detach code under the loader lock, which a thread it has just stopped may hold: a
// started agent that had handed over to its installed copy hung in its exit under Wine.
#pragma once

// Any thread.
[[noreturn]] void endProcess(int status = 0);
