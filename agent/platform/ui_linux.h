// The GTK main loop, owned by the process's main thread: the pairing console's window lives
// there now, the tray later.
#pragma once

#include <functional>

// Main thread, before any other thread starts: connects to the display. False when there is
// none (no DISPLAY, or it cannot be opened); the agent then runs without windows.
bool uiStart();

// Any thread: whether uiStart found a display.
bool uiAvailable();

// Any thread: runs `task` on the main loop, after the tasks posted before it.
void uiPost(std::function<void()> task);

// Main thread: runs `flow` on a thread of its own while the main loop runs here; returns the
// flow's result once it has returned.
int uiRun(std::function<int()> flow);
