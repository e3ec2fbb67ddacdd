// The agent's flow, shared by the entry points of both OSes. It runs on the agent's flow thread:
// the main thread on Windows, and on Linux without a display; with one, Linux's main thread
// runs GTK's loop and the flow runs on a thread beside it (entry_linux.cpp).
#pragma once

// Runs the agent; the result is the process's exit status.
int agentMain();

// OS sibling (entry file): on the flow thread, blocks until the agent is asked to end (on
// Windows it runs the thread's message loop; on Linux an ending signal ends the process while
// it waits).
void waitUntilEnded();
