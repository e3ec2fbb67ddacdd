#include "wizard.h"

#include <thread>
#include <utility>

#include "format.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* bannerLines[] = {
    "CORVANE REMOTE AGENT",
    "",
    "initializing local interface.......... ok",
    "checking for admin permissions......... none used, none needed",
    "scanning for existing installation..... none found",
    "generating device identity............. ok",
};

constexpr const char* spinnerFrames[] = {"|", "/", "-", "\\"};

bool carriesCode(const SignalMsg& msg) {
    return (msg.type == "device-registered" || msg.type == "device-ready") &&
           !msg.pairingCode.empty();
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// One spinner on a thread of its own. Stopping it waits for its clean-up, so a stopped
// spinner never draws over, or blanks, a line printed after it.
class Spinner {
public:
    Spinner(Console& console, Clock& clock)
        : thread_([this, &console, &clock] { runSpinner(console, clock, stop_); }) {}
    ~Spinner() { stop(); }
    Spinner(const Spinner&) = delete;
    Spinner& operator=(const Spinner&) = delete;

    void stop() {
        stop_.raise();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    OneShotSignal stop_;
    std::jthread thread_;
};

// Releases the console once on every way out of the dialogue.
class ConsoleSession {
public:
    ConsoleSession(Console& console, bool alreadyOpen) : console_(console) {
        if (!alreadyOpen) {
            console_.open();
        }
    }
    ~ConsoleSession() { console_.close(); }
    ConsoleSession(const ConsoleSession&) = delete;
    ConsoleSession& operator=(const ConsoleSession&) = delete;

private:
    Console& console_;
};

void printClaimed(Console& console) {
    console.write(
        "\n"
        "  Paired. This window will close in a moment - Corvane Remote now\n"
        "  runs quietly in the system tray, same as the QELM companion.\n");
}

}  // namespace

void printBootAnimation(Console& console, Clock& clock) {
    for (const char* line : bannerLines) {
        console.write(textf("  %s\n", std::string_view(line)));
        clock.sleep(140ms);
    }
}

void printPairingCode(Console& console, std::string_view code, std::string_view websiteName) {
    const std::string inner = "        PAIRING CODE: " + std::string(code);
    const std::string rule = repeated("\xe2\x94\x80", inner.size() + 1);  // ─
    console.write(
        textf("\n"
              "  \xe2\x94\x8c%s\xe2\x94\x90\n"   // ┌ ┐
              "  \xe2\x94\x82%s \xe2\x94\x82\n"  // │ │
              "  \xe2\x94\x94%s\xe2\x94\x98\n"   // └ ┘
              "\n"
              "  Enter this on %s -> Account -> Remote Devices.\n"
              "  Expires in 15 minutes - just relaunch the agent for a new one\n"
              "  if it lapses before you get there.\n",
              rule, inner, rule, websiteName));
}

void runSpinner(Console& console, Clock& clock, const OneShotSignal& stop) {
    for (std::size_t i = 0; !stop.raised(); ++i) {
        console.write(textf("\r  %s", std::string_view(spinnerFrames[i % 4])));
        clock.sleep(150ms);
    }
    // Three spaces: the frame sits in the third column, and two would leave it standing.
    console.write("\r   \r");
}

void runPairingWizard(BoundedQueue<SignalMsg>& events, Console& console, Clock& clock,
                      std::string_view websiteName, bool alreadyOpen) {
    ConsoleSession session(console, alreadyOpen);
    if (alreadyOpen) {
        // Below the notice's line, which stays as it was last written.
        console.write("\n\n");
    }
    printBootAnimation(console, clock);
    console.write(textf("\n  Waiting for a pairing code from %s...\n", websiteName));

    std::string shown;
    while (shown.empty()) {
        SignalMsg msg = events.take();
        if (carriesCode(msg)) {
            shown = msg.pairingCode;
        } else if (msg.type == "device-claimed") {
            // Claimed before any code was shown (the code went to another console, or was
            // entered quickly): the pairing is done, so the dialogue ends rather than waiting
            // for a code that will never come.
            printClaimed(console);
            clock.sleep(2s);
            return;
        }
    }
    printPairingCode(console, shown, websiteName);
    console.write("  Waiting for this device to be paired on the website...\n");

    auto spinner = std::make_unique<Spinner>(console, clock);
    for (;;) {
        SignalMsg msg = events.take();
        if (msg.type == "device-claimed") {
            break;
        }
        if (carriesCode(msg) && msg.pairingCode != shown) {
            spinner->stop();
            shown = msg.pairingCode;
            console.write("\n  That code expired - here's a fresh one:\n");
            printPairingCode(console, shown, websiteName);
            spinner = std::make_unique<Spinner>(console, clock);
        }
    }
    spinner->stop();
    printClaimed(console);
    clock.sleep(2s);
}

namespace {

// Columns of UTF-8 text, as the console counts them.
std::size_t columns(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) {
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return n;
}

}  // namespace

UnreachableNotice::UnreachableNotice(Console& console, Clock& clock, std::string websiteName)
    : console_(console), clock_(clock), websiteName_(std::move(websiteName)) {}

UnreachableNotice::~UnreachableNotice() {
    reached();
    std::jthread thread;
    {
        std::lock_guard lock(mu_);
        thread = std::move(thread_);
    }
    // Outside the lock, which the notice's thread takes (a jthread stops and joins as it goes).
}

void UnreachableNotice::start() {
    // Under the lock: the wizard may hand over on another thread at any moment.
    std::lock_guard lock(mu_);
    if (!handedOver_) {
        thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
    }
}

void UnreachableNotice::dialFailed(std::string reason) {
    {
        std::lock_guard lock(mu_);
        reason_ = std::move(reason);
    }
    changed_.notify_all();
}

void UnreachableNotice::reached() {
    {
        std::lock_guard lock(mu_);
        reached_ = true;
    }
    reachedStop_.request_stop();
    changed_.notify_all();
}

bool UnreachableNotice::handOver() {
    reached();
    std::jthread thread;
    {
        std::lock_guard lock(mu_);
        if (handedOver_) {
            return false;
        }
        handedOver_ = true;
        thread = std::move(thread_);
    }
    if (thread.joinable()) {
        thread.request_stop();
        thread.join();
    }
    std::lock_guard lock(mu_);
    return shownReason_.has_value();
}

std::string UnreachableNotice::line(const std::string& reason) const {
    return textf("  Cannot reach %s yet: %s. Retrying...", websiteName_, reason);
}

void UnreachableNotice::run(std::stop_token stop) {
    std::stop_callback onStop(stop, [this] { reachedStop_.request_stop(); });
    if (!clock_.sleepUnlessStopped(grace, reachedStop_.get_token())) {
        return;
    }
    std::unique_lock lock(mu_);
    if (reached_) {
        return;
    }
    // Still dialling the first time (a connection that neither succeeds nor fails yet).
    std::string reason = reason_.value_or("no answer yet");
    console_.open();
    console_.write(line(reason));
    shownReason_ = reason;
    for (;;) {
        waitUnlessStopped(changed_, lock, stop,
                          [&] { return reached_ || (reason_ && reason_ != shownReason_); });
        if (reached_ || stop.stop_requested()) {
            return;
        }
        const std::string before = line(*shownReason_);
        const std::string after = line(*reason_);
        // Back to the row's start; blanks over whatever of the old line the new one leaves.
        const std::size_t width = columns(before);
        const std::size_t shown = columns(after);
        console_.write("\r" + after + std::string(width > shown ? width - shown : 0, ' '));
        shownReason_ = reason_;
    }
}
