#include "log.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

void appendPadded(std::string& out, int value, int width) {
    char buffer[16];
    const int n = std::snprintf(buffer, sizeof buffer, "%0*d", width, value);
    out.append(buffer, static_cast<std::size_t>(n));
}

}  // namespace

std::string formatLogLine(const LocalTime& t, std::string_view message) {
    std::string line;
    line.reserve(20 + message.size() + 1);
    appendPadded(line, t.year, 4);
    line += '/';
    appendPadded(line, t.month, 2);
    line += '/';
    appendPadded(line, t.day, 2);
    line += ' ';
    appendPadded(line, t.hour, 2);
    line += ':';
    appendPadded(line, t.minute, 2);
    line += ':';
    appendPadded(line, t.second, 2);
    line += ' ';
    line += message;
    if (message.empty() || message.back() != '\n') {
        line += '\n';
    }
    return line;
}

Logger::Logger(std::unique_ptr<LogSink> initial, Clock clock) : clock_(clock) {
    sinks_.push_back(std::move(initial));
}

void Logger::replaceSinks(std::vector<std::unique_ptr<LogSink>> sinks) {
    std::lock_guard lock(mu_);
    sinks_.swap(sinks);
}

void Logger::write(std::string_view message) {
    // The time is taken under the lock too, so the lines of a destination are in time order.
    std::lock_guard lock(mu_);
    const LocalTime now = clock_();
    const std::int64_t minute =
        (((std::int64_t{now.year} * 13 + now.month) * 32 + now.day) * 24 + now.hour) * 60 +
        now.minute;
    if (minute != minute_) {
        for (const auto& [text, count] : repeats_) {
            if (count > repeatsPerMinute) {
                writeLine(now, logText("the line %q was left out %d more times in the minute "
                                       "before",
                                       text, count - repeatsPerMinute));
            }
        }
        repeats_.clear();
        minute_ = minute;
    }
    // Distinct lines are counted up to a bound: the counts must not grow without one either.
    constexpr std::size_t countedLines = 512;
    auto counted = repeats_.find(std::string(message));
    if (counted == repeats_.end() && repeats_.size() < countedLines) {
        counted = repeats_.emplace(std::string(message), 0).first;
    }
    if (counted != repeats_.end() && ++counted->second > repeatsPerMinute) {
        return;
    }
    writeLine(now, message);
}

void Logger::writeLine(const LocalTime& time, std::string_view message) {
    const std::string line = formatLogLine(time, message);
    for (const auto& sink : sinks_) {
        sink->write(line);
    }
}

bool rotateLogFile(const std::string& path, std::uintmax_t limitBytes) {
    // UTF-8 on every system: the install directory holds the user's name.
    const std::filesystem::path file(
        std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size()));
    std::filesystem::path old = file;
    old += ".1";
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (error || size <= limitBytes) {
        return false;
    }
    std::filesystem::remove(old, error);
    std::filesystem::rename(file, old, error);
    return !error;
}

Logger& processLogger() {
    static Logger logger(standardErrorSink(), localNow);
    return logger;
}

std::string setupLogging(const Result<std::string>& logPath, Logger& logger) {
    if (!logPath) {
        logger.write(
            textf("could not resolve a config directory for logging: %v", logPath.error()));
        return {};
    }
    const bool rotated = rotateLogFile(*logPath);
    Result<std::unique_ptr<LogSink>> file = openLogFile(*logPath);
    if (!file) {
        logger.write(textf("could not open log file %q: %v", *logPath, file.error()));
        return {};
    }
    std::vector<std::unique_ptr<LogSink>> sinks;
    sinks.push_back(standardOutputSink());
    sinks.push_back(std::move(*file));
    logger.replaceSinks(std::move(sinks));
    if (rotated) {
        logger.write(
            textf("the log had grown past 10 MB: the earlier lines are in %s.1", *logPath));
    }
    return *logPath;
}
