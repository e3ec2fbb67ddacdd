#include "log.h"

#include <cstdio>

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
    const std::string line = formatLogLine(clock_(), message);
    for (const auto& sink : sinks_) {
        sink->write(line);
    }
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
    Result<std::unique_ptr<LogSink>> file = openLogFile(*logPath);
    if (!file) {
        logger.write(textf("could not open log file %q: %v", *logPath, file.error()));
        return {};
    }
    std::vector<std::unique_ptr<LogSink>> sinks;
    sinks.push_back(standardOutputSink());
    sinks.push_back(std::move(*file));
    logger.replaceSinks(std::move(sinks));
    return *logPath;
}
