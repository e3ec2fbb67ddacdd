// The rate controller and the frame budget on a simulated link: the screen's frames (15 a
// second, each sent as one burst of packets, the way the payloader sends them) go into a
// bottleneck with a rate, a queue and a loss of its own; the viewer's feedback comes back every
// 50 ms with when each packet arrived, on the viewer's own clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <random>
#include <vector>

#include "rate_control.h"

using namespace std::chrono_literals;
using rate::Nanos;

namespace {

double toSeconds(Nanos n) {
    return std::chrono::duration<double>(n).count();
}

struct LinkShape {
    std::function<double(Nanos)> capacityBps;  // at a time
    std::size_t queueBytes = 64 * 1024;        // beyond this packets are dropped
    double randomLoss = 0;
    Nanos oneWay = 20ms;
};

// What a run saw, each second.
struct Second {
    double targetBps = 0;
    double sentBps = 0;
    double worstDelayMs = 0;  // queueing plus propagation, of the packets that arrived
    int frames = 0;
    std::size_t step = 0;  // the quality step at its end
};

class LinkRun {
public:
    LinkRun(LinkShape link, double streamBps) : link_(std::move(link)), streamBps_(streamBps) {}

    // Runs until `until`; the stream wants `streamBps` at 15 frames a second.
    void until(Nanos end) {
        for (; now_ < end; now_ += 5ms) {
            if (now_ >= nextFrame_) {
                nextFrame_ += 66'666'667ns;
                chooseStep();
                maybeSendFrame();
            }
            if (now_ >= nextFeedback_) {
                nextFeedback_ += 50ms;
                feedback();
            }
        }
    }

    void setStreamBps(double bps) { streamBps_ = bps; }
    // A frame's packets leave at the pacer's times rather than at once.
    void pace() { paced_ = true; }
    // From now on the encoder's quality follows a ladder of these steps; at each step down the
    // stream needs `perStep` of what it did, but never more than the step's rate.
    void useLadder(std::vector<std::int64_t> steps, double perStep) {
        steps_ = steps;
        perStep_ = perStep;
        ladder_.emplace(std::move(steps));
    }
    std::size_t step() const { return ladder_ ? ladder_->step() : 0; }
    // The changes of step in [from, to) seconds.
    int stepChanges(int from, int to) const {
        return static_cast<int>(std::count_if(changes_.begin(), changes_.end(), [&](Nanos at) {
            return at >= std::chrono::seconds(from) && at < std::chrono::seconds(to);
        }));
    }
    rate::Controller& controller() { return controller_; }
    const std::vector<Second>& perSecond() const { return perSecond_; }
    Nanos now() const { return now_; }

    // Frames sent in [from, to) seconds, per second, and the worst delay there.
    double framesPerSecond(int from, int to) const {
        double frames = 0;
        for (int s = from; s < to; ++s) {
            frames += perSecond_.at(static_cast<std::size_t>(s)).frames;
        }
        return frames / (to - from);
    }
    double worstDelayMs(int from, int to) const {
        double worst = 0;
        for (int s = from; s < to; ++s) {
            worst = std::max(worst, perSecond_.at(static_cast<std::size_t>(s)).worstDelayMs);
        }
        return worst;
    }
    double meanTarget(int from, int to) const {
        double sum = 0;
        for (int s = from; s < to; ++s) {
            sum += perSecond_.at(static_cast<std::size_t>(s)).targetBps;
        }
        return sum / (to - from);
    }

    void print(const char* name) const {
        std::printf(
            "[ trace ] %s: second, target kbit/s, sent kbit/s, frames, worst delay ms, step\n",
            name);
        for (std::size_t s = 0; s < perSecond_.size(); ++s) {
            const Second& x = perSecond_[s];
            std::printf("[ trace ] %2zu %6.0f %6.0f %3d %6.0f %zu\n", s, x.targetBps / 1000,
                        x.sentBps / 1000, x.frames, x.worstDelayMs, x.step);
        }
    }

private:
    struct InFlight {
        Nanos sent;
        std::optional<Nanos> arrives;  // nullopt: dropped
        Nanos decided;                 // when the viewer knows (arrival, or when it would have)
        std::uint32_t bytes;
    };

    Second& second() {
        const auto index = static_cast<std::size_t>(toSeconds(now_));
        if (perSecond_.size() <= index) {
            perSecond_.resize(index + 1);
        }
        return perSecond_[index];
    }

    void maybeSendFrame() {
        const std::int64_t target = controller_.targetBps();
        second().targetBps = static_cast<double>(target);
        if (budget_.spacing(target, now_) > now_ - lastFrame_) {
            return;
        }
        lastFrame_ = now_;
        auto bytes = static_cast<std::uint32_t>(streamAtStep() / 15 / 8);
        budget_.onFrame(bytes, now_, target);
        ++second().frames;
        second().sentBps += 8.0 * bytes;
        for (std::uint32_t left = bytes; left > 0;) {
            const std::uint32_t size = std::min<std::uint32_t>(left, 1200);
            left -= size;
            send(size, paced_ ? pacer_.due(size, now_, 2 * target) : now_);
        }
    }

    void send(std::uint32_t bytes, Nanos at) {
        // The bottleneck: a queue drained at the link's rate.
        const double capacity = link_.capacityBps(now_);
        const double queued =
            std::max(0.0, toSeconds(linkFree_ - at)) * capacity / 8;  // bytes ahead of it
        InFlight packet{
            .sent = at, .arrives = std::nullopt, .decided = at + link_.oneWay, .bytes = bytes};
        if (queued + bytes <= static_cast<double>(link_.queueBytes) &&
            !(link_.randomLoss > 0 && lossDraw_(random_) < link_.randomLoss)) {
            linkFree_ = std::max(linkFree_, at) +
                        std::chrono::duration_cast<Nanos>(
                            std::chrono::duration<double>(8.0 * bytes / capacity));
            packet.arrives = linkFree_ + link_.oneWay;
            packet.decided = *packet.arrives;
            Second& s = perSecondAt(*packet.arrives);
            s.worstDelayMs =
                std::max(s.worstDelayMs,
                         std::chrono::duration<double, std::milli>(*packet.arrives - at).count());
        }
        inFlight_.push_back(packet);
    }

    Second& perSecondAt(Nanos at) {
        const auto index = static_cast<std::size_t>(toSeconds(at));
        if (perSecond_.size() <= index) {
            perSecond_.resize(index + 1);
        }
        return perSecond_[index];
    }

    void feedback() {
        // The viewer reports up to the last packet it has word of; the report takes one way
        // back.
        const Nanos known = now_ - link_.oneWay;
        std::vector<rate::PacketReport> reports;
        while (!inFlight_.empty() && inFlight_.front().decided <= known) {
            const InFlight& p = inFlight_.front();
            reports.push_back(
                {.sent = p.sent,
                 .arrived = p.arrives ? std::optional(*p.arrives + viewerClock) : std::nullopt,
                 .bytes = p.bytes});
            inFlight_.pop_front();
        }
        if (!reports.empty()) {
            controller_.onTransportFeedback(reports, now_);
        }
        controller_.onReceiverReport(0, 2 * link_.oneWay, now_);
    }

    double streamAtStep() const {
        if (!ladder_) {
            return streamBps_;
        }
        const std::size_t step = ladder_->step();
        return std::min(streamBps_ * std::pow(perStep_, static_cast<double>(step)),
                        static_cast<double>(steps_[step]));
    }

    void chooseStep() {
        if (!ladder_) {
            return;
        }
        const std::size_t before = ladder_->step();
        ladder_->update(controller_.targetBps(), budget_.neededBps(now_, 66'666'667ns), now_);
        if (ladder_->step() != before) {
            changes_.push_back(now_);
        }
        second().step = ladder_->step();
    }

    static constexpr Nanos viewerClock = 12'345s;  // the viewer's clock is not ours

    LinkShape link_;
    double streamBps_;
    rate::Controller controller_;
    rate::FrameBudget budget_;
    bool paced_ = false;
    rate::Pacer pacer_;
    std::optional<rate::QualityLadder> ladder_;
    std::vector<std::int64_t> steps_;
    double perStep_ = 1;
    std::vector<Nanos> changes_;
    Nanos now_{0};
    Nanos nextFrame_{0};
    Nanos nextFeedback_{50ms};
    Nanos lastFrame_{-10s};
    Nanos linkFree_{0};
    std::deque<InFlight> inFlight_;
    std::vector<Second> perSecond_;
    std::mt19937 random_{26};
    std::uniform_real_distribution<double> lossDraw_{0, 1};
};

auto constant(double bps) {
    return [bps](Nanos) { return bps; };
}

}  // namespace

// What the link carries, the stream gets, and the queue stays short.
TEST(RateController, SettlesBelowTheLinkAtEachRateWithoutAStandingQueue) {
    struct Case {
        double linkBps;
        double minFps;  // the run's last 10 s
    };
    // The stream wants 3.2 Mbit/s, as a screen changing fully does at 1280x720.
    const Case cases[] = {{20e6, 14.5}, {5e6, 14.5}, {2e6, 7}, {1e6, 3.5}, {500e3, 1.5}};
    for (const Case& c : cases) {
        for (const bool paced : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.linkBps << (paced ? " paced" : ""));
            LinkRun run({.capacityBps = constant(c.linkBps)}, 3.2e6);
            if (paced) {
                run.pace();
            }
            run.until(30s);
            if (c.linkBps == 500e3) {
                run.print("500 kbit/s");
            }
            EXPECT_GE(run.framesPerSecond(20, 30), c.minFps);
            EXPECT_LE(run.meanTarget(20, 30), c.linkBps * 1.1);
            // A queue of 64 KiB holds 0.5 s at 1 Mbit/s; a controller that fills it fails this.
            // A frame's own bits take their time on a slow link.
            const double frameMs = 3.2e6 / 15 / c.linkBps * 1000;
            EXPECT_LE(run.worstDelayMs(20, 30), 20 + frameMs + 250);
        }
    }
}

TEST(RateController, ALinkThatDropsToATenthIsFollowedWithinSeconds) {
    LinkRun run({.capacityBps = [](Nanos t) { return t < 15s ? 10e6 : 1e6; }}, 3.2e6);
    run.until(35s);
    run.print("10 -> 1 Mbit/s at 15 s");
    EXPECT_GE(run.framesPerSecond(10, 15), 14.5);
    EXPECT_LE(run.controller().targetBps(), 1.1e6);
    // Live again: frames go through, and the queue the drop left has drained.
    EXPECT_GE(run.framesPerSecond(17, 35), 3);
    EXPECT_LE(run.worstDelayMs(20, 35), 20 + 213 + 250) << "a frame takes 213 ms at 1 Mbit/s";
}

TEST(RateController, ALinkThatGrowsIsTakenUpAgain) {
    LinkRun run({.capacityBps = [](Nanos t) { return t < 10s ? 1e6 : 6e6; }}, 3.2e6);
    run.until(40s);
    run.print("1 -> 6 Mbit/s at 10 s");
    EXPECT_LE(run.framesPerSecond(5, 10), 6);
    EXPECT_GE(run.framesPerSecond(30, 40), 14.5);
}

// A link that loses packets without queueing them: only the loss says so.
TEST(RateController, LossWithoutDelayLowersTheTargetAndLittleLossDoesNot) {
    LinkRun heavy({.capacityBps = constant(50e6), .randomLoss = 0.25}, 3.2e6);
    heavy.until(20s);
    EXPECT_LT(heavy.controller().targetBps(), 1.5e6);
    EXPECT_GT(heavy.controller().lossFraction(), 0.1);

    LinkRun light({.capacityBps = constant(50e6), .randomLoss = 0.01}, 3.2e6);
    light.until(20s);
    EXPECT_GE(light.controller().targetBps(), 3.2e6);
    EXPECT_GE(light.framesPerSecond(10, 20), 14.5);

    // A terminal's small frames: each report holds a packet or two, one of them now and then
    // lost; 3 % taken over a single report would read as 50 %.
    LinkRun small({.capacityBps = constant(50e6), .randomLoss = 0.03}, 70e3);
    small.until(30s);
    EXPECT_GE(small.controller().lossBasedBps(), 2'000'000);
    EXPECT_GE(small.framesPerSecond(10, 30), 14.5);
}

// A deep buffer loses nothing: only the delay says the link is full.
TEST(RateController, DelayWithoutLossLowersTheTargetBeforeTheBufferFills) {
    LinkRun run({.capacityBps = constant(2e6), .queueBytes = 4 * 1024 * 1024}, 4.5e6);
    run.until(30s);
    run.print("2 Mbit/s, 4 MB buffer");
    EXPECT_LE(run.meanTarget(10, 30), 2.2e6);
    EXPECT_LE(run.worstDelayMs(10, 30), 20 + 500);
    EXPECT_GE(run.framesPerSecond(10, 30), 3);
}

// A stream that sends less than the target (a still screen) does not make the target grow
// without bound, and a change afterwards still gets its frames at once.
TEST(RateController, AQuietStreamKeepsTheTargetNearWhatWasSent) {
    LinkRun run({.capacityBps = constant(1e6)}, 3.2e6);
    run.until(15s);
    const std::int64_t congested = run.controller().targetBps();
    run.setStreamBps(100e3);
    run.until(45s);
    run.print("quiet");
    EXPECT_LE(run.controller().targetBps(), 1.1 * std::max<std::int64_t>(congested, 400'000));
}

TEST(RateFrameBudget, AFrameWaitsUntilThoseBeforeItHaveLeftAtTheRate) {
    rate::FrameBudget budget(1s, 0ms);
    EXPECT_EQ(budget.spacing(1'000'000, 0s), 0ns) << "nothing sent yet";
    // 12.5 kB at 1 Mbit/s: 100 ms on the link.
    budget.onFrame(12'500, 0s, 1'000'000);
    EXPECT_EQ(budget.spacing(1'000'000, 50ms), 100ms);
    EXPECT_EQ(budget.spacing(1'000'000, 100ms), 0ns) << "drained";
    EXPECT_EQ(budget.spacing(4'000'000, 10ms), 25ms);
    // A key frame of 200 kB would take 1.6 s: never more than a second apart.
    budget.onFrame(200'000, 1s, 1'000'000);
    EXPECT_EQ(budget.spacing(1'000'000, 1s), 1s);
    EXPECT_EQ(budget.sentBps(1500ms), 8 * 200'000) << "the last second's frames";
    EXPECT_EQ(budget.spacing(0, 2s), 0ns) << "no rate known";
}

// A stream just within the rate keeps every frame: what is left in the bucket when the next
// frame is due may be up to the slack's worth, but no more builds up.
TEST(RateFrameBudget, TheSlackLetsAStreamJustWithinTheRateKeepEveryFrame) {
    rate::FrameBudget budget(1s, 20ms);
    const auto period = 66'666'667ns;
    int sent = 0;
    rate::Nanos last{-1s};
    for (rate::Nanos now{0}; now < 10s; now += period) {
        // 210 kbit frames at 15 a second, 3.15 Mbit/s, on 3 Mbit/s
        if (budget.spacing(3'000'000, now) <= now - last) {
            budget.onFrame(26'250, now, 3'000'000);
            last = now;
            ++sent;
        }
    }
    // 142 would be exact; skipping whole periods loses a little.
    EXPECT_GE(sent, 136);
    EXPECT_LE(sent, 144) << "not above the rate for long";
}

// The ladder on its own, fed a target and a need once a frame period for a while.
class Ladder {
public:
    Ladder() : ladder_({3'000'000, 1'500'000, 700'000, 350'000}) {}
    // Feeds `target` and `needed` for `span`; the step at its end.
    std::size_t hold(double target, double needed, Nanos span) {
        for (const Nanos end = now_ + span; now_ < end; now_ += period) {
            ladder_.update(static_cast<std::int64_t>(target), static_cast<std::int64_t>(needed),
                           now_);
        }
        return ladder_.step();
    }

private:
    static constexpr Nanos period = 66'666'667ns;
    rate::QualityLadder ladder_;
    Nanos now_{0};
};

// The frame rate gives way first: the quality only when too few frames would be left, and only
// once the target has stayed that low.
TEST(RateQualityLadder, StepsDownOnlyWhenTheFrameRateAloneWouldFallTooFar) {
    struct Case {
        const char* name;
        double target;
        double needed;
        Nanos span;
        std::size_t step;
    };
    const Case cases[] = {
        {"about 10 frames a second left at full quality", 1.8e6, 3.1e6, 10s, 0},
        {"7 frames a second left, but not for a second yet", 1.45e6, 3.1e6, 900ms, 0},
        {"7 frames a second left for a second", 1.45e6, 3.1e6, 1100ms, 1},
        {"a still screen tells no need", 100e3, 0, 10s, 0},
        {"a screen that changes in part needs less", 600e3, 1e6, 10s, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ladder ladder;
        EXPECT_EQ(ladder.hold(c.target, c.needed, c.span), c.step);
    }
}

TEST(RateQualityLadder, GoesDownOneStepAtATimeToTheLastAndNoFurther) {
    Ladder ladder;
    EXPECT_EQ(ladder.hold(200e3, 3.1e6, 1100ms), 1u);
    // What is needed at the new step is not known before its frames fill a second.
    EXPECT_EQ(ladder.hold(200e3, 1.5e6, 1500ms), 1u);
    EXPECT_EQ(ladder.hold(200e3, 1.5e6, 1000ms), 2u);
    EXPECT_EQ(ladder.hold(200e3, 700e3, 2100ms), 3u);
    EXPECT_EQ(ladder.hold(100e3, 350e3, 10s), 3u);
}

// Climbing back: the target never goes far above what the stream sends, so the step above is
// judged by what this one needs, scaled.
TEST(RateQualityLadder, ClimbsBackOnceTheLinkStaysWellAboveWhatThisStepNeeds) {
    Ladder ladder;
    ASSERT_EQ(ladder.hold(1e6, 3.1e6, 1100ms), 1u);
    ladder.hold(1e6, 1.5e6, 2s);
    // 0.7 of twice 1.5 Mbit/s; 1.5 times what is received is as far as the target goes.
    EXPECT_EQ(ladder.hold(2.2e6, 1.5e6, 2900ms), 1u) << "not for three seconds yet";
    EXPECT_EQ(ladder.hold(2.2e6, 1.5e6, 200ms), 0u);

    Ladder partial;
    ASSERT_EQ(partial.hold(300e3, 3.1e6, 1100ms), 1u);
    partial.hold(400e3, 600e3, 2s);
    // A step that needs 600 kbit/s is expected to need 1.2 Mbit/s above it.
    EXPECT_EQ(partial.hold(900e3, 600e3, 3100ms), 0u);
}

TEST(RateQualityLadder, ATargetThatWandersAroundAStepDoesNotFlap) {
    Ladder ladder;
    ASSERT_EQ(ladder.hold(1.4e6, 3.1e6, 1100ms), 1u);
    int changes = 0;
    std::size_t step = 1;
    // +-20 % around 1.6 Mbit/s, a period of 4 s; the stream at step 1 needs its 1.5 Mbit/s.
    for (int i = 0; i < 60; ++i) {
        const double target = 1.6e6 * (1 + 0.2 * std::sin(i * 3.14159 / 2));
        const std::size_t now = ladder.hold(target, step == 0 ? 3.1e6 : 1.5e6, 1s);
        changes += now != step ? 1 : 0;
        step = now;
    }
    EXPECT_EQ(changes, 0);
}

// The ladder with the controller on a simulated link, the stream at each step needing 60 % of
// the one above (and no more than the step's rate): the quality settles where the link carries
// enough frames, stays there, and comes back when the link does.
TEST(RateQualityLadder, FollowsTheLinkWithTheControllerWithoutFlapping) {
    const std::vector<std::int64_t> steps{3'000'000, 1'500'000, 700'000, 350'000};
    struct Case {
        double linkBps;
        std::size_t lowestStep;  // the step it settles at, or one above
        double minFps;           // in the run's last 20 s
    };
    const Case cases[] = {
        {20e6, 0, 14.5}, {5e6, 0, 14.5}, {2e6, 1, 12}, {1e6, 2, 8}, {500e3, 3, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.linkBps);
        LinkRun run({.capacityBps = constant(c.linkBps)}, 3.2e6);
        run.useLadder(steps, 0.6);
        run.until(60s);
        EXPECT_LE(run.step(), c.lowestStep);
        EXPECT_GE(run.step() + 1, c.lowestStep);
        EXPECT_GE(run.framesPerSecond(40, 60), c.minFps);
        // A climb that fails (a probe of the link) is tried again ever later: two at most in the
        // last 30 s, where a ladder without the backoff tries every few seconds.
        EXPECT_LE(run.stepChanges(30, 60), 4) << "flapping";
        if (c.linkBps == 2e6) {
            run.print("2 Mbit/s with quality steps");
        }
    }

    LinkRun recovers({.capacityBps = [](Nanos t) { return t < 20s ? 700e3 : 10e6; }}, 3.2e6);
    recovers.useLadder(steps, 0.6);
    recovers.until(20s);
    EXPECT_GE(recovers.step(), 2u);
    recovers.until(50s);
    recovers.print("700 kbit/s -> 10 Mbit/s at 20 s");
    EXPECT_EQ(recovers.step(), 0u);
    EXPECT_GE(recovers.framesPerSecond(40, 50), 14.5);
}

// What the stream needs at every frame is read from the frames sent, whatever their rate; a
// key frame (asked for on a still screen, or a new step's first) would make it read as several
// times what it is, and lower the quality for nothing.
TEST(RateFrameBudget, WhatTheStreamNeedsAtFullFrameRateLeavesKeyFramesOut) {
    const Nanos period = 66'666'667ns;
    rate::FrameBudget budget;
    EXPECT_EQ(budget.neededBps(0s, period), 0) << "nothing sent";
    budget.onFrame(60'000, 0s, 1'000'000, true);
    EXPECT_EQ(budget.neededBps(100ms, period), 0) << "a key frame alone";
    // 5 kB frames, 4 a second (held back): 600 kbit/s at 15 a second.
    for (int i = 1; i <= 4; ++i) {
        budget.onFrame(5'000, i * 250ms, 1'000'000);
    }
    EXPECT_NEAR(static_cast<double>(budget.neededBps(1s, period)), 600e3, 1e3);
    EXPECT_EQ(budget.neededBps(3s, period), 0) << "older than a second";
}

// A viewer that asks for every packet again, on a link at its target: what is retransmitted
// stays near the budget's share, after the first quarter second's bucket.
TEST(RateRetransmitBudget, RetransmissionsStayWithinAShareOfTheTarget) {
    struct Case {
        std::int64_t targetBps;
        Nanos gap;  // between two requests
    };
    const Case cases[] = {{1'000'000, 1ms}, {2'000'000, 5ms}, {500'000, 100us}, {20'000'000, 1ms}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.targetBps);
        rate::RetransmitBudget budget;
        std::uint64_t bits = 0;
        for (Nanos now{0}; now < 10s; now += c.gap) {
            if (budget.take(1200, now, c.targetBps)) {
                bits += 8 * 1200;
            }
        }
        const double allowed = rate::RetransmitBudget::share * static_cast<double>(c.targetBps);
        const double asked = 8.0 * 1200 / toSeconds(c.gap);
        EXPECT_LE(static_cast<double>(bits) / 10, std::min(asked, allowed * 1.03 + 8 * 1200));
        EXPECT_GE(static_cast<double>(bits) / 10, std::min(asked, allowed) * 0.95);
    }
}

TEST(RateRetransmitBudget, AFewRequestsAfterAQuietSpellAllGo) {
    rate::RetransmitBudget budget;
    // A quarter second of 15 % of 2 Mbit/s: 75 kbit, some 7 packets at once.
    int sent = 0;
    for (int i = 0; i < 20; ++i) {
        sent += budget.take(1200, 5s, 2'000'000) ? 1 : 0;
    }
    EXPECT_EQ(sent, 7);
    EXPECT_TRUE(budget.take(1200, 5s + 40ms, 2'000'000)) << "refilled at 300 kbit/s";
    EXPECT_TRUE(rate::RetransmitBudget().take(1200, 0s, 10'000)) << "one packet, whatever rate";
}

// Packets leave no faster than the rate, but none waits longer than the pacer allows; a frame
// that comes after the link is free again starts at once.
TEST(RatePacer, SpreadsAFrameAtTheRateUpToTheLongestWait) {
    rate::Pacer pacer(40ms);
    const Nanos arrived = 1s;
    std::vector<Nanos> due;
    // 10 packets of 1250 bytes at 2 Mbit/s: 5 ms apart.
    for (int i = 0; i < 10; ++i) {
        due.push_back(pacer.due(1250, arrived, 2'000'000));
    }
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(due[static_cast<std::size_t>(i)], arrived + i * 5ms) << i;
    }
    EXPECT_EQ(due[9], arrived + 40ms) << "no later than the longest wait";
    EXPECT_EQ(pacer.due(1250, arrived + 66ms, 2'000'000), arrived + 66ms);
    EXPECT_EQ(pacer.due(1250, arrived + 67ms, 2'000'000), arrived + 71ms) << "behind the last";
    EXPECT_EQ(pacer.due(1250, 2s, 0), 2s) << "no rate: at once";
}
