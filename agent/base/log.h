// The process logger: every thread logs through it; a line is the local date and time, a space
// and the message. Until setupLogging succeeds it writes to standard error; afterwards to the
// standard output of that moment and to agent.log in the install directory.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "format.h"

struct LocalTime {
    int year, month, day, hour, minute, second;
};

// "2026/12/15 19:54:07 message\n"; a message that already ends with a line feed gets no second.
std::string formatLogLine(const LocalTime& time, std::string_view message);

// One destination of whole lines. A sink swallows its own write failures, so one broken
// destination never keeps a line from the others.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(std::string_view line) = 0;
};

// Called from every thread. mu_ guards sinks_ and the repeat counts, and is held while a line
// is written to all of them, so lines never mix and every sink sees them in the same order.
//
// A message written more than repeatsPerMinute times in one minute is left out from then on
// until the minute is over; the first line of a later minute is preceded by one that says how
// often it was left out. A flood of one line from outside fills no disk.
class Logger {
public:
    using Clock = LocalTime (*)();
    static constexpr std::uint32_t repeatsPerMinute = 60;

    Logger(std::unique_ptr<LogSink> initial, Clock clock);

    void replaceSinks(std::vector<std::unique_ptr<LogSink>> sinks);
    void write(std::string_view message);

private:
    // mu_ held.
    void writeLine(const LocalTime& time, std::string_view message);

    std::mutex mu_;
    std::vector<std::unique_ptr<LogSink>> sinks_;
    Clock clock_;
    std::int64_t minute_ = -1;  // of the counts below
    std::unordered_map<std::string, std::uint32_t> repeats_;
};

// The log file at `path` is moved to `path` + ".1" (replacing an older one) when it has grown
// past `limitBytes`, so that the log of an agent that runs for years stays bounded. False when
// it stays where it is (small enough, absent, or the move failed).
bool rotateLogFile(const std::string& path, std::uintmax_t limitBytes = 10 * 1024 * 1024);

Logger& processLogger();

template <class... Args>
void logf(FormatString<std::type_identity_t<Args>...> format, const Args&... args) {
    processLogger().write(logText<Args...>(format, args...));
}

// Points the logger at `logPath` (agent.log in the install directory, kept open for the
// process's life; an error when the directory could not be resolved) and the current standard
// output. Returns the log file's path, or an empty string when there is none; the cause is then
// logged to standard error.
std::string setupLogging(const Result<std::string>& logPath, Logger& logger = processLogger());

// OS siblings.
LocalTime localNow();
Result<std::unique_ptr<LogSink>> openLogFile(const std::string& path);
std::unique_ptr<LogSink> standardOutputSink();  // the standard output as it is now
std::unique_ptr<LogSink> standardErrorSink();
