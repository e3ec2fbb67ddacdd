// The session's outbox for tests: each message becomes a journal line, "sent <type>" with the
// wire type it would travel as, and the offers, candidates and end reasons are kept for the
// test to look at.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "journal.h"
#include "session.h"

// Threads: any; mu_ guards what is kept.
class RecordingOutbox final : public SessionOutbox {
public:
    explicit RecordingOutbox(Journal& journal) : journal_(journal) {}

    void consentAllow() override { journal_.add("sent consent-allow"); }
    void consentDeny() override { journal_.add("sent consent-deny"); }
    void offer(const SessionDescription& offer) override {
        {
            std::lock_guard lock(mu_);
            offers_.push_back(offer);
        }
        journal_.add("sent sdp-offer");
    }
    void localCandidate(const CandidateInit& candidate) override {
        {
            std::lock_guard lock(mu_);
            candidates_.push_back(candidate);
        }
        journal_.add("sent ice-candidate");
    }
    void sessionEnd(std::string_view message) override {
        {
            std::lock_guard lock(mu_);
            endReasons_.emplace_back(message);
        }
        journal_.add("sent session-end");
    }

    std::vector<SessionDescription> offers() const {
        std::lock_guard lock(mu_);
        return offers_;
    }
    std::vector<CandidateInit> candidates() const {
        std::lock_guard lock(mu_);
        return candidates_;
    }
    // What each "session-end" said, empty for none.
    std::vector<std::string> endReasons() const {
        std::lock_guard lock(mu_);
        return endReasons_;
    }

private:
    Journal& journal_;
    mutable std::mutex mu_;
    std::vector<SessionDescription> offers_;
    std::vector<CandidateInit> candidates_;
    std::vector<std::string> endReasons_;
};
