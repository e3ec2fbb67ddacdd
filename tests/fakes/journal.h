// What the fakes were asked to do, one line an entry, in the order it happened. Fakes of several
// seams may share one journal, so that a test sees the order across them (the session closes
// the peer connection before the encoder, say).
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Threads: any; mu_ guards entries_.
class Journal {
public:
    void add(std::string entry) {
        std::lock_guard lock(mu_);
        entries_.push_back(std::move(entry));
    }

    // Everything since the last take(), which starts the journal afresh.
    std::vector<std::string> take() {
        std::lock_guard lock(mu_);
        return std::exchange(entries_, {});
    }

    std::vector<std::string> entries() const {
        std::lock_guard lock(mu_);
        return entries_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> entries_;
};
