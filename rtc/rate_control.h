// How much video the link to the viewer carries, estimated from the viewer's feedback, and how
// far apart frames must be to stay within it. Portable and clock-free: every call is given the
// time, so tests drive it on recorded traces.
//
// The estimate is two in one, the lower of which is the target:
//  - delay-based: the transport-wide feedback says when each packet arrived. Packets sent in one
//    burst (5 ms) form a group; the change of the one-way delay between groups, accumulated and
//    smoothed, is fitted with a line over the last 20 groups. A rising line means a queue is
//    filling somewhere on the path (overuse); compared against a threshold that adapts to the
//    path's own jitter. On overuse the target falls to 85 % of what the viewer has been
//    receiving; while the delay is steady it climbs, by 15 % a second far from the rate where
//    the last overuse happened and by about a packet a round trip near it, and never above 1.5
//    times what is being received (a stream that sends less than the target does not make the
//    target grow without bound).
//  - loss-based: the share of packets lost (from the same feedback, over at least 50 packets,
//    or from receiver reports when there is none): above 10 % the target falls by half the share
//    lost, under 2 % it may climb 8 % a second, in between it holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace rate {

using Nanos = std::chrono::nanoseconds;

// One packet of a transport-wide feedback report: when it left, when it arrived (on the
// viewer's clock; nullopt: lost), and its size.
struct PacketReport {
    Nanos sent{};
    std::optional<Nanos> arrived;
    std::uint32_t bytes = 0;
};

struct Settings {
    std::int64_t startBps = 2'500'000;
    std::int64_t minBps = 100'000;
    std::int64_t maxBps = 30'000'000;
};

enum class Usage { normal, overusing, underusing };

// Threads: none of its own; the caller serialises every call.
class Controller {
public:
    explicit Controller(Settings settings = {});

    // `packets` in the order they were sent; `now` on the clock their send times are on.
    void onTransportFeedback(std::span<const PacketReport> packets, Nanos now);
    // A receiver report's fraction lost (0..1) and the round trip, when known.
    void onReceiverReport(double fractionLost, std::optional<Nanos> roundTrip, Nanos now);

    std::int64_t targetBps() const;
    std::int64_t delayBasedBps() const { return delayBased_; }
    std::int64_t lossBasedBps() const { return lossBased_; }
    // What the viewer received lately, by the feedback; 0 before any.
    std::int64_t receivedBps() const { return received_; }
    // What the path's narrowest link carries, from how far each burst's packets arrive apart;
    // 0 before any.
    std::int64_t bottleneckBps() const { return static_cast<std::int64_t>(burstRate_); }
    Usage usage() const { return usage_; }
    double lossFraction() const { return loss_; }
    std::optional<Nanos> roundTrip() const { return roundTrip_; }
    // Whether the target fell within `within` of `now`.
    bool decreasedWithin(Nanos within, Nanos now) const;

private:
    struct Group {
        Nanos firstSent{};
        Nanos lastSent{};
        Nanos firstArrived{};
        Nanos lastArrived{};
        std::uint64_t bytes = 0;
        std::uint32_t firstBytes = 0;
        int packets = 0;
    };
    void addArrival(const PacketReport& packet);
    void groupDone(const Group& group);
    void detect(double trend, Nanos arrived, bool afterCut);
    bool sentAfterCut(const Group& group) const;
    void updateDelayBased(Nanos now);
    // Whether it took `loss` (not too soon after the last).
    bool updateLossBased(double loss, Nanos now);
    void decreased(double basis, Nanos now);

    Settings settings_;
    std::int64_t delayBased_;
    std::int64_t lossBased_;

    std::optional<Group> group_;
    std::optional<Group> previous_;
    // The accumulated delay change, smoothed, against arrival time (ms), for the line fit.
    std::deque<std::pair<double, double>> delays_;
    // (arrival, delay) of each group's first packet over the last seconds.
    std::deque<std::pair<Nanos, Nanos>> baseline_;
    double accumulated_ = 0;
    double smoothed_ = 0;
    int deltas_ = 0;
    std::optional<Nanos> firstArrival_;
    double threshold_ = 12.5;
    std::optional<Nanos> lastThresholdUpdate_;
    double previousTrend_ = 0;
    Nanos overuseSince_{-1};
    int overuseCount_ = 0;
    Usage usage_ = Usage::normal;
    bool freshOveruse_ = false;
    bool queueStands_ = false;  // the last group's first packet waited well above the least  //
                                // overuse seen in a group since the last cut

    // (arrival, bytes) of the packets received in the last half second, for the received rate.
    std::deque<std::pair<Nanos, std::uint32_t>> arrivals_;
    std::int64_t received_ = 0;
    // The bottleneck's rate as the spread of each burst's arrivals shows it; 0 before any.
    double burstRate_ = 0;

    std::optional<Nanos> lastDelayUpdate_;
    std::optional<Nanos> lastDecrease_;
    std::optional<std::int64_t> congestionRate_;  // what was received at the last overuse
    std::optional<Nanos> lastLossUpdate_;
    std::size_t lostSince_ = 0;  // in the transport-wide reports since the last loss update
    std::size_t reportedSince_ = 0;
    double loss_ = 0;
    std::optional<Nanos> roundTrip_;
};

// How far apart frames must be for the stream to stay within a rate: a bucket that each frame
// fills with its bits and the rate drains. The next frame may go once the bucket is nearly empty
// (what the rate drains in `slack`, so that a stream just within the rate keeps every frame), so a
// key frame three times the usual size waits three times as long; never more than `longest`.
class FrameBudget {
public:
    explicit FrameBudget(Nanos longest = std::chrono::seconds(1),
                         Nanos slack = std::chrono::milliseconds(20))
        : longest_(longest), slack_(slack) {}

    // `keyFrame`: one that costs what it costs once, not what every frame needs.
    void onFrame(std::uint32_t bytes, Nanos now, std::int64_t rateBps, bool keyFrame = false);
    // The least time from the last frame to the next at `rateBps`.
    Nanos spacing(std::int64_t rateBps, Nanos now) const;
    // What the frames of the last second came to; 0 when none was sent.
    std::int64_t sentBps(Nanos now) const;
    // What the frames of the last second would come to at one every `period`: the rate the
    // stream needs to keep every frame; 0 when none but key frames was sent.
    std::int64_t neededBps(Nanos now, Nanos period) const;

private:
    double backlogAt(std::int64_t rateBps, Nanos now) const;

    Nanos longest_;
    Nanos slack_;
    double backlogBits_ = 0;
    std::optional<Nanos> last_;
    struct Sent {
        Nanos at;
        std::uint32_t bytes;
        bool keyFrame;
    };
    std::deque<Sent> recent_;
};

// Which of the encoder's quality steps the stream is to use. The frame rate gives way first: a
// step down comes only once the target has stayed, for a second, below what the stream needs
// at full frame rate by so much that fewer than about 8 frames a second would go. The step up
// comes once the target has stayed, for three seconds, well within what the step above is
// expected to need; since the controller's target never climbs far above what is received, the
// expectation is scaled from what this step needs rather than taken as the step's whole rate.
// Nothing counts for a second after a change: what the new step needs is known only once its
// frames fill the second the need is measured over (and each change costs a key frame).
//
// The target can climb above what the link carries while the stream sends less than the link
// (the controller learns a link's limit only from a stream that reaches it), so a climb is a
// probe that may fail: one given up within `proven` makes the next climb to that step wait
// twice as long, up to 8 times.
//
// Threads: none of its own; the caller serialises every call.
class QualityLadder {
public:
    // The rate each step is held to, the full quality's first, each lower than the one before.
    explicit QualityLadder(std::vector<std::int64_t> stepBps);

    // Once a frame period: the target, and what the stream at its current step needs to keep
    // every frame (0: not known, as when the screen is still). Returns the step to use.
    std::size_t update(std::int64_t targetBps, std::int64_t neededBps, Nanos now);
    std::size_t step() const { return step_; }

    static constexpr double downBelow = 0.55;  // of what the stream needs
    static constexpr double upAbove = 0.7;     // of what the step above is expected to need
    static constexpr Nanos downAfter = std::chrono::seconds(1);
    static constexpr Nanos upAfter = std::chrono::seconds(3);
    static constexpr Nanos dwell = std::chrono::seconds(1);
    static constexpr Nanos proven = std::chrono::seconds(10);
    static constexpr int mostBackoffs = 3;

private:
    std::vector<std::int64_t> stepBps_;
    std::size_t step_ = 0;
    std::optional<Nanos> lastChange_;
    std::optional<Nanos> lowSince_;
    std::optional<Nanos> highSince_;
    std::optional<Nanos> climbedAt_;  // the last climb, until it has held for `proven`
    std::vector<int> failedClimbs_;   // to each step, in a row
};

// What the viewer's retransmission requests may cost: a share of the target, kept as a bucket
// that fills at that share and holds a quarter second of it. On a link that loses packets
// because it is full, each retransmission adds to what it cannot carry, and the viewer asks
// again for what is lost again: without a bound the two feed each other until several times the
// link's rate is offered.
class RetransmitBudget {
public:
    static constexpr double share = 0.15;
    static constexpr Nanos depth = std::chrono::milliseconds(250);

    // Whether a retransmission of `bytes` may go now; if so, it is counted.
    bool take(std::uint32_t bytes, Nanos now, std::int64_t targetBps);

private:
    double bits_ = 0;  // in the bucket, at `last_`
    std::optional<Nanos> last_;
};

// When each packet of a frame leaves: no faster than a rate (a multiple of the target, so that
// a frame does not reach the link's queue as one burst), but never more than `longest` after the
// packet came, so that pacing adds at most that to the picture's delay.
class Pacer {
public:
    explicit Pacer(Nanos longest = std::chrono::milliseconds(40)) : longest_(longest) {}
    // A packet of `bytes` that came at `arrived`; its send time.
    Nanos due(std::uint32_t bytes, Nanos arrived, std::int64_t rateBps);

private:
    Nanos longest_;
    Nanos next_{0};  // when the link is free of what was sent before
};

}  // namespace rate
