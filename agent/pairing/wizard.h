// The pairing dialogue: a console that shows the website's pairing code until the device is
// claimed. Portable over a console seam; each OS opens its own kind of console.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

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
// `alreadyOpen`: the console is open already (an UnreachableNotice opened it), and the dialogue
// goes on below what it shows.
void runPairingWizard(BoundedQueue<SignalMsg>& events, Console& console, Clock& clock,
                      std::string_view websiteName, bool alreadyOpen = false);

// What a person who has just started an agent that is not paired sees while the website cannot
// be reached: nothing for the first 10 s after start(), then the console with one line saying
// why ("Cannot reach <website> yet: <reason>. Retrying..."), rewritten in place whenever a later
// attempt fails for another reason. The pairing wizard then goes on in that console.
//
// Threads: start() on the agent's flow thread; dialFailed() and reached() on the signalling
// thread; handOver() on a wizard thread; the notice's own thread shows the line. mu_ guards
// reason_, shownReason_, reached_, handedOver_ and thread_.
class UnreachableNotice {
public:
    static constexpr std::chrono::seconds grace{10};

    UnreachableNotice(Console& console, Clock& clock, std::string websiteName);
    ~UnreachableNotice();
    UnreachableNotice(const UnreachableNotice&) = delete;
    UnreachableNotice& operator=(const UnreachableNotice&) = delete;

    void start();
    // An attempt to reach the website failed, for `reason`.
    void dialFailed(std::string reason);
    // The website answered: nothing more is shown (a console already open stays open).
    void reached();
    // Ends the notice and waits for its thread; true when it opened the console, which is then
    // the caller's to go on in and close. Only the first call can return true.
    bool handOver();

private:
    void run(std::stop_token stop);
    std::string line(const std::string& reason) const;

    Console& console_;
    Clock& clock_;
    const std::string websiteName_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::optional<std::string> reason_;
    std::optional<std::string> shownReason_;
    bool reached_ = false;
    bool handedOver_ = false;
    std::stop_source reachedStop_;
    std::jthread thread_;  // mu_'s: started on the flow thread, handed over on the wizard's
};
