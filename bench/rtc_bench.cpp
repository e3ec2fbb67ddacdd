// Figures of the webrtcbin facility against an answering webrtcbin in the same process: time to
// connected, the delay from track to the viewer's depayloader, close while video flows, how long a
// vanished viewer takes to count as disconnected, and memory over many sessions.
//
// Run it in a network namespace of its own, like the tests:
//   scripts/netns-run build/linux/bench/rtc_bench [sessions]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "rtc.h"
#include "rtc_peer.h"

using namespace std::chrono_literals;

namespace {

using SteadyClock = std::chrono::steady_clock;
using Frames = std::vector<std::vector<std::uint8_t>>;
constexpr std::chrono::nanoseconds framePeriod{66'666'666};

double ms(SteadyClock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Stats {
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    double at(double q) {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0 : values[static_cast<std::size_t>(q * (values.size() - 1))];
    }
    void print(const char* what) {
        std::printf("%-58s n=%3zu  p50 %7.1f ms  p95 %7.1f ms  max %7.1f ms\n", what, values.size(),
                    at(0.5), at(0.95), at(1.0));
    }
};

long rssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

// One agent connection and its answerer, connected.
// Threads: the bench's; the handlers on the facility's threads. mu guards what they write.
struct Session {
    std::mutex mu;
    bool answered = false;
    std::vector<CandidateInit> early;
    std::optional<SteadyClock::time_point> connected, disconnected;
    std::shared_ptr<SampleTrack> track;
    std::shared_ptr<PeerConnection> pc;
    SteadyClock::time_point created, remoteSet;
    AnswerPeer answerer{[this](CandidateInit c) { (void)pc->addRemoteCandidate(c); }};

    ~Session() {
        std::lock_guard lock(mu);
        answered = false;
        early.clear();
    }

    bool open(RtcFacility& facility) {
        created = SteadyClock::now();
        track = *facility.newTrack({.mimeType = "video/H264", .trackId = "video"});
        auto made = facility.newPeerConnection({});
        if (!made) {
            std::printf("peer connection: %s\n", made.error().message().c_str());
            return false;
        }
        pc = *made;
        (void)pc->addTrack(track);
        (void)pc->createDataChannel("input");
        pc->onLocalCandidate([this](std::optional<LocalCandidate> c) {
            std::lock_guard lock(mu);
            if (!c) {
                return;
            }
            if (answered) {
                answerer.addCandidate(c->init);
            } else {
                early.push_back(c->init);
            }
        });
        pc->onConnectionStateChange([this](PeerConnectionState s) {
            std::lock_guard lock(mu);
            if (s == PeerConnectionState::connected && !connected) {
                connected = SteadyClock::now();
            }
            if (s == PeerConnectionState::disconnected && !disconnected) {
                disconnected = SteadyClock::now();
            }
        });
        auto offer = pc->createOffer();
        if (!offer || !pc->setLocalDescription(*offer)) {
            return false;
        }
        auto answer = answerer.answer(*pc->localDescription());
        if (!answer) {
            return false;
        }
        remoteSet = SteadyClock::now();
        if (!pc->setRemoteDescription(*answer)) {
            return false;
        }
        {
            std::lock_guard lock(mu);
            answered = true;
            for (const auto& c : early) {
                answerer.addCandidate(c);
            }
        }
        return eventually([&] {
            std::lock_guard lock(mu);
            return connected.has_value();
        });
    }
};

// Writes frames at 15 a second, whole as the encoder's reader hands them on, and notes when
// each one was written.
class Feeder {
public:
    Feeder(SampleTrack& track, const Frames& frames, std::chrono::nanoseconds period)
        : thread_([&, period](std::stop_token stop) {
              auto next = SteadyClock::now();
              for (std::uint32_t n = 0; !stop.stop_requested(); ++n) {
                  const std::size_t index = n % frames.size();
                  {
                      std::lock_guard lock(mu_);
                      written_[n] = SteadyClock::now();
                  }
                  (void)track.writeSample({.data = markFrame(frames[index], n),
                                           .duration = framePeriod,
                                           .keyFrame = isKeyFrame(frames[index])});
                  next += period;
                  std::this_thread::sleep_until(next);
              }
          }) {}

    std::map<std::uint32_t, SteadyClock::time_point> written() {
        std::lock_guard lock(mu_);
        return written_;
    }

private:
    std::mutex mu_;
    std::map<std::uint32_t, SteadyClock::time_point> written_;
    std::jthread thread_;
};

void frameDelay(RtcFacility& facility, const Frames& frames, std::chrono::nanoseconds period,
                const char* what) {
    Session session;
    if (!session.open(facility)) {
        std::printf("%s: could not connect\n", what);
        return;
    }
    Feeder feeder(*session.track, frames, period);
    std::this_thread::sleep_for(std::max<std::chrono::nanoseconds>(6s, period * 40));
    const auto written = feeder.written();
    Stats delays;
    for (const ReceivedUnit& unit : session.answerer.units()) {
        if (unit.frameNumber && written.contains(*unit.frameNumber)) {
            delays.add(ms(unit.at - written.at(*unit.frameNumber)));
        }
    }
    delays.print(what);
    (void)session.pc->close();
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("CORVANE_TEST_NETNS") == nullptr) {
        std::fprintf(stderr, "run it in a network namespace: scripts/netns-run %s\n", argv[0]);
        return 2;
    }
    const int sessions = argc > 1 ? std::atoi(argv[1]) : 20;
    const Frames frames = testPatternFrames(90, 1280, 720);
    if (frames.empty()) {
        std::fprintf(stderr, "ffmpeg could not make the test stream\n");
        return 1;
    }
    std::unique_ptr<RtcFacility> facility = newRtcFacility();

    std::printf("== frame written to the track -> access unit out of the viewer's depayloader\n");
    frameDelay(*facility, frames, framePeriod, "frames at 15/s");
    frameDelay(*facility, frames, 200ms, "frames 200 ms apart");

    std::printf("== %d sessions, video flowing (1280x720 test pattern)\n", sessions);
    Stats toConnected, answerToConnected, closing;
    const long rssBefore = rssKiB();
    long rssAfterFirst = 0;
    for (int i = 0; i < sessions; ++i) {
        Session session;
        if (!session.open(*facility)) {
            std::printf("session %d did not connect\n", i);
            continue;
        }
        toConnected.add(ms(*session.connected - session.created));
        answerToConnected.add(ms(*session.connected - session.remoteSet));
        {
            Feeder feeder(*session.track, frames, framePeriod);
            std::this_thread::sleep_for(1s);
            const auto start = SteadyClock::now();
            (void)session.pc->close();
            closing.add(ms(SteadyClock::now() - start));
        }
        if (i == 0) {
            rssAfterFirst = rssKiB();
        }
        if ((i + 1) % 10 == 0) {
            std::printf("resident memory after %d sessions: %ld KiB\n", i + 1, rssKiB());
        }
    }
    toConnected.print("new peer connection -> connected (whole negotiation)");
    answerToConnected.print("answer applied -> connected");
    closing.print("close() while video flows");
    std::printf(
        "resident memory: %ld KiB before, %ld KiB after the first session, %ld KiB after "
        "%d\n",
        rssBefore, rssAfterFirst, rssKiB(), sessions);

    std::printf("== viewer vanishes (its pipeline stopped without closing) -> disconnected\n");
    Stats gone;
    for (int i = 0; i < 3; ++i) {
        Session session;
        if (!session.open(*facility)) {
            continue;
        }
        Feeder feeder(*session.track, frames, framePeriod);
        std::this_thread::sleep_for(2s);
        const auto vanished = SteadyClock::now();
        session.answerer.vanish();
        if (eventually(
                [&] {
                    std::lock_guard lock(session.mu);
                    return session.disconnected.has_value();
                },
                20s)) {
            gone.add(ms(*session.disconnected - vanished));
        }
        (void)session.pc->close();
    }
    gone.print("viewer gone -> disconnected reported");
    return 0;
}
