// The pairing dialogue: a console that shows the website's pairing code until the device is
// claimed. Portable over a console seam; each OS opens its own kind of console.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "clock.h"
#include "signalling.h"
#include "sync.h"

// The console the dialogue writes to.
//
// Threads: open() and close() on the wizard thread; write() from the wizard thread and its
// spinner thread, one whole text per call (an implementation keeps each call's text together).
class Console {
public:
    virtual ~Console() = default;
    // Gives the process a console and makes it the standard streams (allocConsole).
    virtual void open() = 0;
    // Writes to the standard output as it is now; failures are ignored.
    virtual void write(std::string_view text) = 0;
    // Releases the console (freeConsole).
    virtual void close() = 0;
};

// The banner, six lines with a 140 ms pause after each.
void printBootAnimation(Console& console, Clock& clock);

// The code in a box as wide as the code, and the three lines of instructions.
void printPairingCode(Console& console, std::string_view code, std::string_view websiteName);

// Redraws one line with the next frame every 150 ms until `stop` is raised, then blanks it.
void runSpinner(Console& console, Clock& clock, const OneShotSignal& stop);

// The whole dialogue: returns once the device has been claimed and the console released.
void runPairingWizard(BoundedQueue<SignalMsg>& events, Console& console, Clock& clock,
                      std::string_view websiteName);
