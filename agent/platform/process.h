// Child processes. Program names without a directory are looked up on the search path's
// absolute entries only, never in the current directory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

struct Command {
    std::string program;
    std::vector<std::string> args;
};

// Where `name` is found: a name with a directory part as it is, else on PATH.
Result<std::string> findProgram(std::string_view name);

// Starts `command` with the null device as its standard streams and nothing else inherited, and
// does not wait for it; its exit status is collected out of sight.
Result<void> startDetached(const Command& command);

// The command that opens `target` with the desktop's associated program.
Command openWithOSCommand(std::string_view target);

// Opens a file or web address with the program the desktop associates with it; does not wait,
// and logs a failure.
void openWithOS(std::string_view target);

// What one read of a child's output gave: some bytes, none for now, or the end (of the stream,
// or a failure, which the reader treats alike). Bytes never come together with the end.
struct ReadResult {
    std::size_t bytes = 0;
    bool ended = false;
};

// How much of a child's standard error a PipedChild keeps: enough for the lines a program
// writes as it fails, little enough to put in a log line.
inline constexpr std::size_t errorTailBytes = 4096;

// Appends `bytes` to `tail` and keeps only its last errorTailBytes.
inline void keepTail(std::string& tail, std::string_view bytes) {
    if (bytes.size() >= errorTailBytes) {
        tail.assign(bytes.substr(bytes.size() - errorTailBytes));
        return;
    }
    tail.append(bytes);
    if (tail.size() > errorTailBytes) {
        tail.erase(0, tail.size() - errorTailBytes);
    }
}

// A child program whose standard input and output are pipes from and to the agent, and whose
// standard error goes to a third pipe that the object itself reads for as long as the child
// runs, keeping the last bytes. It is made in two steps, the pipes and then the start, so that
// a caller can tell the two failures apart. However the agent ends, the child does not outlive
// it (a kill-on-close job on Windows, a parent-death signal on Linux).
//
// Threads: writeInput and closeInput on one thread at a time and never at once (a close under
// a running write is the caller's to prevent); readOutput on one thread; start, kill, wait and
// the destructor on the owner's; exitStatus and errorTail on any. The groups may run at the
// same time. The backends read standard error on a thread of their own, which ends once
// wait() has seen the child end, or in the destructor.
class PipedChild {
public:
    virtual ~PipedChild() = default;  // kills a child that still runs, and reaps it

    // Starts `command.program`, a path (no search), with `command.args`.
    virtual Result<void> start(const Command& command) = 0;

    // Writes all of `bytes`, waiting for the child to take them; false on failure (the child
    // has ended or closed its input). Never raises SIGPIPE.
    virtual bool writeInput(std::span<const std::uint8_t> bytes) = 0;
    // Later calls do nothing.
    virtual void closeInput() = 0;

    // Waits for output and reads at most `into.size()` bytes of it.
    virtual ReadResult readOutput(std::span<std::uint8_t> into) = 0;

    // Ends the child at once; nothing happens once it has ended.
    virtual void kill() = 0;
    // Waits at most `timeout` for the child to end; true once it has ended (and is reaped).
    // Once it has returned true, errorTail() holds all the child wrote before it ended.
    virtual bool wait(std::chrono::nanoseconds timeout) = 0;

    // The status the child ended with, once wait() has seen it end: its exit code, or 128 plus
    // the signal that ended it on Linux; on Windows its exit code (kill() ends it with 1).
    // nullopt until then, and on Linux when something else reaped it first.
    virtual std::optional<int> exitStatus() { return std::nullopt; }
    // The last bytes (at most errorTailBytes) the child wrote to its standard error so far,
    // kept so that a child that fails can be reported with what it said; empty when it said
    // nothing.
    virtual std::string errorTail() { return {}; }
};

// Its three pipes, ready for start().
Result<std::unique_ptr<PipedChild>> newPipedChild();

// The facts a program search works from. The rules that use them are portable code, so the
// tests run both OSes' rules on made-up facts on either build.
enum class SearchRules { windows, posix };
struct SearchFacts {
    SearchRules rules = SearchRules::posix;
    std::optional<std::string> executable;              // the running program's full path, if known
    std::string path;                                   // PATH
    std::string pathExt;                                // PATHEXT (Windows rules only)
    std::function<bool(const std::string&)> exists;     // anything at all at this path
    std::function<bool(const std::string&)> isProgram;  // a file the search may take
    // The SHA-256 this build recorded for the encoder it ships beside the agent (empty: none),
    // and how the digest of a file's content is taken.
    std::string encoderDigest;
    std::function<Result<std::string>(const std::string&)> digestOf;
};

// This OS's rules and what they see now.
SearchFacts searchFacts();
