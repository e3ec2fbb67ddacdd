// Points the process logger at a recording for the fixture's life, so tests can check the
// lines the agent logs; afterwards it writes to standard error again.
#pragma once

#include <mutex>

#include "fixtures.h"
#include "log.h"

class LogCapture {
public:
    LogCapture() {
        std::vector<std::unique_ptr<LogSink>> sinks;
        sinks.push_back(std::make_unique<Sink>(*this));
        processLogger().replaceSinks(std::move(sinks));
    }
    ~LogCapture() {
        std::vector<std::unique_ptr<LogSink>> sinks;
        sinks.push_back(standardErrorSink());
        processLogger().replaceSinks(std::move(sinks));
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The messages logged so far, without their time stamps and line feeds.
    std::vector<std::string> messages() const {
        std::lock_guard lock(mu_);
        return messages_;
    }

private:
    class Sink final : public LogSink {
    public:
        explicit Sink(LogCapture& owner) : owner_(owner) {}
        void write(std::string_view line) override {
            std::lock_guard lock(owner_.mu_);
            owner_.messages_.emplace_back(line.substr(20, line.size() - 21));
        }

    private:
        LogCapture& owner_;
    };

    mutable std::mutex mu_;
    std::vector<std::string> messages_;
};
