#include "rate_control.h"

#include <algorithm>
#include <cmath>

using namespace std::chrono_literals;

namespace rate {

namespace {

constexpr Nanos burst = 5ms;        // packets sent within this of a group's first join it
constexpr std::size_t window = 12;  // groups in the line fit (15 a second at most)
constexpr double smoothing = 0.9;   // of the accumulated delay
constexpr double trendGain = 4.0;
constexpr int deltaCap = 60;
constexpr double thresholdUp = 0.0087;   // how fast the threshold follows a larger trend
constexpr double thresholdDown = 0.039;  // and a smaller one
constexpr Nanos overuseTime = 10ms;      // a trend above the threshold this long is overuse
constexpr Nanos receivedWindow = 500ms;
constexpr Nanos baselineWindow = 10s;   // the least delay seen in this long is the empty path
constexpr Nanos standingQueue = 100ms;  // a burst's first packet waiting this long is overuse
constexpr double decreaseFactor = 0.85;
constexpr double farIncreasePerSecond = 1.15;
constexpr double lossIncreasePerSecond = 1.08;
constexpr Nanos lossSpacing = 300ms;
constexpr std::size_t minLossPackets = 50;  // what a share lost is read from, at the least  //
                                            // beyond the round trip, between two loss-based changes

double millis(Nanos n) {
    return std::chrono::duration<double, std::milli>(n).count();
}
double toSeconds(Nanos n) {
    return std::chrono::duration<double>(n).count();
}

}  // namespace

Controller::Controller(Settings settings)
    : settings_(settings), delayBased_(settings.startBps), lossBased_(settings.maxBps) {}

std::int64_t Controller::targetBps() const {
    return std::clamp(std::min(delayBased_, lossBased_), settings_.minBps, settings_.maxBps);
}

bool Controller::decreasedWithin(Nanos within, Nanos now) const {
    return lastDecrease_ && now - *lastDecrease_ < within;
}

void Controller::onTransportFeedback(std::span<const PacketReport> packets, Nanos now) {
    std::size_t lost = 0;
    for (const PacketReport& packet : packets) {
        if (!packet.arrived) {
            ++lost;
            continue;
        }
        addArrival(packet);
    }
    if (!arrivals_.empty()) {
        const Nanos newest = arrivals_.back().first;
        while (!arrivals_.empty() && newest - arrivals_.front().first > receivedWindow) {
            arrivals_.pop_front();
        }
        std::uint64_t bytes = 0;
        for (const auto& a : arrivals_) {
            bytes += a.second;
        }
        const Nanos span = std::max<Nanos>(newest - arrivals_.front().first, 100ms);
        received_ = static_cast<std::int64_t>(static_cast<double>(bytes) * 8 / toSeconds(span));
    }
    updateDelayBased(now);
    if (!packets.empty()) {
        // One report may hold a handful of packets: the share lost is taken over the reports
        // since the last change, once they hold enough packets to mean something.
        lostSince_ += lost;
        reportedSince_ += packets.size();
        if (reportedSince_ >= minLossPackets) {
            if (updateLossBased(
                    static_cast<double>(lostSince_) / static_cast<double>(reportedSince_), now)) {
                lostSince_ = 0;
                reportedSince_ = 0;
            }
        }
    }
}

void Controller::onReceiverReport(double fractionLost, std::optional<Nanos> roundTrip, Nanos now) {
    if (roundTrip) {
        roundTrip_ = roundTrip;
    }
    // The transport-wide feedback says the same sooner and per packet; reports stand in
    // for it with a viewer that sends none.
    if (arrivals_.empty()) {
        updateLossBased(fractionLost, now);
    }
}

void Controller::addArrival(const PacketReport& packet) {
    arrivals_.emplace_back(*packet.arrived, packet.bytes);
    if (group_ && packet.sent - group_->firstSent <= burst && packet.sent >= group_->firstSent) {
        group_->lastSent = std::max(group_->lastSent, packet.sent);
        group_->firstArrived = std::min(group_->firstArrived, *packet.arrived);
        group_->lastArrived = std::max(group_->lastArrived, *packet.arrived);
        group_->bytes += packet.bytes;
        ++group_->packets;
        return;
    }
    if (group_) {
        groupDone(*group_);
    }
    group_ = Group{.firstSent = packet.sent,
                   .lastSent = packet.sent,
                   .firstArrived = *packet.arrived,
                   .lastArrived = *packet.arrived,
                   .bytes = packet.bytes,
                   .firstBytes = packet.bytes,
                   .packets = 1};
}

void Controller::groupDone(const Group& group) {
    // A burst leaves at twice the target or faster (paced), so its packets arrive as far apart
    // as the narrowest link spaces them when that is narrower, queue or no queue.
    const Nanos spread = group.lastArrived - group.firstArrived;
    if (group.packets >= 4 && spread >= 1ms) {
        const double measured =
            static_cast<double>(group.bytes - group.firstBytes) * 8 / toSeconds(spread);
        burstRate_ = burstRate_ > 0 ? 0.7 * burstRate_ + 0.3 * measured : measured;
    }
    // The first packet of a burst waits only for what was queued before it: above the least
    // delay seen lately by much, a queue stands, which the trend of a queue that filled before
    // the fit had its groups (or that stays full, losing the rest) cannot show.
    const Nanos firstDelay = group.firstArrived - group.firstSent;
    baseline_.emplace_back(group.firstArrived, firstDelay);
    while (group.firstArrived - baseline_.front().first > baselineWindow) {
        baseline_.pop_front();
    }
    Nanos least = firstDelay;
    for (const auto& b : baseline_) {
        least = std::min(least, b.second);
    }
    queueStands_ = firstDelay - least > standingQueue;
    if (queueStands_) {
        usage_ = Usage::overusing;
        freshOveruse_ = freshOveruse_ || sentAfterCut(group);
    }
    if (!previous_) {
        previous_ = group;
        return;
    }
    if (group.lastSent <= previous_->lastSent) {
        return;  // reordered: no delay change to read
    }
    const double delta = millis(group.lastArrived - previous_->lastArrived) -
                         millis(group.lastSent - previous_->lastSent);
    previous_ = group;
    if (!firstArrival_) {
        firstArrival_ = group.lastArrived;
    }
    deltas_ = std::min(deltas_ + 1, deltaCap);
    accumulated_ += delta;
    smoothed_ = smoothing * smoothed_ + (1 - smoothing) * accumulated_;
    delays_.emplace_back(millis(group.lastArrived - *firstArrival_), smoothed_);
    if (delays_.size() > window) {
        delays_.pop_front();
    }
    if (delays_.size() < window) {
        return;
    }
    double meanX = 0;
    double meanY = 0;
    for (const auto& [x, y] : delays_) {
        meanX += x;
        meanY += y;
    }
    meanX /= static_cast<double>(delays_.size());
    meanY /= static_cast<double>(delays_.size());
    double numerator = 0;
    double denominator = 0;
    for (const auto& [x, y] : delays_) {
        numerator += (x - meanX) * (y - meanY);
        denominator += (x - meanX) * (x - meanX);
    }
    const double slope = denominator > 0 ? numerator / denominator : 0;
    detect(slope, group.lastArrived, sentAfterCut(group));
}

bool Controller::sentAfterCut(const Group& group) const {
    // What was sent before the last cut says nothing of the rate after it.
    return !lastDecrease_ || group.firstSent >= *lastDecrease_;
}

void Controller::detect(double slope, Nanos arrived, bool afterCut) {
    const double trend = std::min(deltas_, deltaCap) * slope * trendGain;
    // The threshold follows the trend slowly, faster downwards, so that a path with a lot of
    // jitter of its own does not read as a filling queue, nor one with little hide a real one.
    if (lastThresholdUpdate_ && std::abs(trend) < threshold_ + 15) {
        const double k = std::abs(trend) < threshold_ ? thresholdDown : thresholdUp;
        const double dt = std::min(millis(arrived - *lastThresholdUpdate_), 100.0);
        threshold_ = std::clamp(threshold_ + k * (std::abs(trend) - threshold_) * dt, 6.0, 600.0);
    }
    lastThresholdUpdate_ = arrived;

    if (trend > threshold_) {
        if (overuseSince_ < Nanos(0)) {
            overuseSince_ = arrived;
            overuseCount_ = 0;
        }
        ++overuseCount_;
        if (arrived - overuseSince_ >= overuseTime && overuseCount_ > 1 &&
            trend >= previousTrend_) {
            usage_ = Usage::overusing;
            freshOveruse_ = freshOveruse_ || afterCut;
            overuseSince_ = Nanos(-1);
        }
    } else if (trend < -threshold_) {
        overuseSince_ = Nanos(-1);
        usage_ = queueStands_ ? Usage::overusing : Usage::underusing;
    } else {
        overuseSince_ = Nanos(-1);
        usage_ = queueStands_ ? Usage::overusing : Usage::normal;
    }
    previousTrend_ = trend;
}

void Controller::decreased(double basis, Nanos now) {
    lastDecrease_ = now;
    // Where the link gave out, averaged over the cuts: the climb slows near it.
    congestionRate_ = static_cast<std::int64_t>(
        congestionRate_ ? 0.5 * static_cast<double>(*congestionRate_) + 0.5 * basis : basis);
}

void Controller::updateDelayBased(Nanos now) {
    const Nanos dt = lastDelayUpdate_ ? now - *lastDelayUpdate_ : 0ns;
    lastDelayUpdate_ = now;
    const Nanos roundTrip = roundTrip_.value_or(100ms);
    if (usage_ == Usage::overusing) {
        // Once a round trip at most, and only on a group that overused since the last cut:
        // what follows the first cut still shows the old queue, and a slow stream has few
        // groups to tell.
        if (!freshOveruse_ ||
            (lastDecrease_ && now - *lastDecrease_ < std::max<Nanos>(roundTrip, 200ms))) {
            return;
        }
        freshOveruse_ = false;
        // What the link carries, not what was sent: a stream held to a few frames a second
        // receives less than the link could take, and cutting from that would spiral down.
        // A link that lets a burst through at once (a token bucket) shows a spread that says
        // nothing of its rate: never more than the target in use, so that a cut always cuts.
        const double current = static_cast<double>(delayBased_);
        const double basis =
            burstRate_ > 0 ? std::clamp(burstRate_, std::min(double(received_), current), current)
                           : (received_ > 0 ? std::min(double(received_), current) : current);
        delayBased_ =
            std::max(settings_.minBps,
                     std::min(delayBased_, static_cast<std::int64_t>(decreaseFactor * basis)));
        decreased(basis, now);
        return;
    }
    if (usage_ == Usage::underusing || dt <= 0ns) {
        return;  // a queue draining: the rate that drains it is not yet known
    }
    // Only as far as the stream goes: a target far above what is sent says nothing.
    if (received_ > 0 && static_cast<double>(delayBased_) > 1.5 * received_ + 10'000) {
        return;
    }
    const double dts = std::min(toSeconds(dt), 1.0);
    std::int64_t next = delayBased_;
    if (congestionRate_ && static_cast<double>(delayBased_) > 1.5 * *congestionRate_) {
        congestionRate_.reset();  // the link has changed since
    }
    if (congestionRate_ && delayBased_ > 0.7 * static_cast<double>(*congestionRate_) &&
        delayBased_ < 1.3 * static_cast<double>(*congestionRate_)) {
        // Near the rate that overused last time: about one packet more per round trip.
        const double perSecond = 1200.0 * 8 / toSeconds(roundTrip + 100ms);
        next += static_cast<std::int64_t>(std::max(perSecond * dts, 1.0));
    } else {
        next = static_cast<std::int64_t>(static_cast<double>(delayBased_) *
                                         std::pow(farIncreasePerSecond, dts));
    }
    delayBased_ = std::clamp(next, settings_.minBps, settings_.maxBps);
}

bool Controller::updateLossBased(double loss, Nanos now) {
    const Nanos spacing = roundTrip_.value_or(100ms) + lossSpacing;
    const Nanos dt = lastLossUpdate_ ? now - *lastLossUpdate_ : spacing;
    if (dt < spacing) {
        return false;
    }
    loss_ = loss;
    lastLossUpdate_ = now;
    if (loss > 0.1) {
        const std::int64_t from = std::min(lossBased_, targetBps());
        lossBased_ =
            std::max(settings_.minBps,
                     static_cast<std::int64_t>(static_cast<double>(from) * (1 - 0.5 * loss)));
        decreased(static_cast<double>(from), now);
    } else if (loss < 0.02 &&
               (received_ == 0 || static_cast<double>(lossBased_) <= 1.5 * received_ + 10'000)) {
        // Never far above the delay-based one, so that a loss after a long calm cuts from the
        // rate in use rather than from a number no stream reached.
        const double grown = static_cast<double>(lossBased_) *
                             std::pow(lossIncreasePerSecond, std::min(toSeconds(dt), 3.0));
        lossBased_ =
            std::min(static_cast<std::int64_t>(grown), std::max(lossBased_, 2 * delayBased_));
        lossBased_ = std::min(lossBased_, settings_.maxBps);
    }
    return true;
}

void FrameBudget::onFrame(std::uint32_t bytes, Nanos now, std::int64_t rateBps, bool keyFrame) {
    backlogBits_ = backlogAt(rateBps, now) + 8.0 * bytes;
    last_ = now;
    recent_.push_back({.at = now, .bytes = bytes, .keyFrame = keyFrame});
    while (!recent_.empty() && now - recent_.front().at > 1s) {
        recent_.pop_front();
    }
}

double FrameBudget::backlogAt(std::int64_t rateBps, Nanos now) const {
    if (!last_) {
        return 0;
    }
    // A period skipped leaves the link idle for part of it; up to the slack's worth of that is
    // credited, or a stream just above the rate would lose more frames than it must.
    const double credit = static_cast<double>(rateBps) * toSeconds(slack_);
    return std::max(-credit, backlogBits_ - static_cast<double>(rateBps) * toSeconds(now - *last_));
}

Nanos FrameBudget::spacing(std::int64_t rateBps, Nanos now) const {
    if (!last_ || rateBps <= 0) {
        return 0ns;
    }
    const double slack = static_cast<double>(rateBps) * toSeconds(slack_);
    const double wait = (backlogAt(rateBps, now) - slack) / static_cast<double>(rateBps);
    if (wait <= 0) {
        return 0ns;
    }
    const Nanos since = now - *last_;
    return std::min(longest_,
                    since + std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(wait)));
}

std::int64_t FrameBudget::sentBps(Nanos now) const {
    std::uint64_t bytes = 0;
    for (const Sent& sent : recent_) {
        if (now - sent.at <= 1s) {
            bytes += sent.bytes;
        }
    }
    return static_cast<std::int64_t>(bytes * 8);
}

std::int64_t FrameBudget::neededBps(Nanos now, Nanos period) const {
    std::uint64_t bytes = 0;
    std::uint64_t frames = 0;
    for (const Sent& sent : recent_) {
        if (now - sent.at <= 1s && !sent.keyFrame) {
            bytes += sent.bytes;
            ++frames;
        }
    }
    if (frames == 0 || period <= 0ns) {
        return 0;
    }
    return static_cast<std::int64_t>(8.0 * static_cast<double>(bytes) /
                                     static_cast<double>(frames) / toSeconds(period));
}

QualityLadder::QualityLadder(std::vector<std::int64_t> stepBps)
    : stepBps_(std::move(stepBps)), failedClimbs_(stepBps_.size(), 0) {}

std::size_t QualityLadder::update(std::int64_t targetBps, std::int64_t neededBps, Nanos now) {
    if (stepBps_.size() < 2) {
        return step_;
    }
    const auto target = static_cast<double>(targetBps);
    const bool low = step_ + 1 < stepBps_.size() && neededBps > 0 &&
                     target < downBelow * static_cast<double>(neededBps);
    bool high = false;
    if (step_ > 0) {
        const auto above = static_cast<double>(stepBps_[step_ - 1]);
        const double ratio = above / static_cast<double>(stepBps_[step_]);
        // A stream that needs less than its step allows needs about as much less above it.
        const double expected =
            neededBps > 0 ? std::min(above, ratio * static_cast<double>(neededBps)) : above;
        high = target >= upAbove * expected;
    }
    if (climbedAt_ && now - *climbedAt_ >= proven) {
        failedClimbs_[step_] = 0;
        climbedAt_.reset();
    }
    if (lastChange_ && now - *lastChange_ < dwell) {
        return step_;  // what is needed still counts frames of the step before
    }
    lowSince_ = low ? lowSince_.value_or(now) : std::optional<Nanos>();
    highSince_ = high ? highSince_.value_or(now) : std::optional<Nanos>();
    if (lowSince_ && now - *lowSince_ >= downAfter) {
        if (climbedAt_) {
            failedClimbs_[step_] = std::min(failedClimbs_[step_] + 1, mostBackoffs);
            climbedAt_.reset();
        }
        ++step_;
    } else if (highSince_ && now - *highSince_ >= upAfter * (1 << failedClimbs_[step_ - 1])) {
        --step_;
        climbedAt_ = now;
    } else {
        return step_;
    }
    lastChange_ = now;
    lowSince_.reset();
    highSince_.reset();
    return step_;
}

bool RetransmitBudget::take(std::uint32_t bytes, Nanos now, std::int64_t targetBps) {
    const double rate = share * static_cast<double>(targetBps);
    const double full = std::max(rate * toSeconds(depth), 8.0 * 1200);
    bits_ = last_ ? std::min(full, bits_ + rate * toSeconds(now - *last_)) : full;
    last_ = now;
    if (bits_ < 8.0 * bytes) {
        return false;
    }
    bits_ -= 8.0 * bytes;
    return true;
}

Nanos Pacer::due(std::uint32_t bytes, Nanos arrived, std::int64_t rateBps) {
    const Nanos at = std::min(std::max(next_, arrived), arrived + longest_);
    next_ = rateBps > 0 ? at + std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(
                                   8.0 * bytes / static_cast<double>(rateBps)))
                        : at;
    return at;
}

}  // namespace rate
