// The agent's flow, shared by the entry points of both OSes. Main thread only.
#pragma once

// Runs the agent; the result is the process's exit status.
int agentMain();

// OS sibling (entry file): blocks the main thread until the agent is asked to end.
void waitUntilEnded();
