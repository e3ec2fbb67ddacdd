// The GDI capturer on recorded stand-ins for its calls, and the pipeline with a Windows encoder
// program. How it copies the real screen is the contract both OSes keep
// (tests/contract/capture_contract.cpp).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "capture_windows.h"
#include "encoder.h"
#include "fake_rtc.h"
#include "signal_server.h"
#include "support.h"

using namespace std::chrono_literals;

namespace {

using U = std::uintptr_t;

constexpr U screenDC = 0x100;
constexpr U memDC = 0x200;
constexpr U bitmap = 0x300;
constexpr U oldBitmap = 0x400;
// A 32-bit result fills only the low half of the return register; the high half is noise.
constexpr U noise = 0xDEAD'BEEF'0000'0000;

// Records every call as text, in order. `failing` names the one call that fails.
struct FakeGdi {
    std::array<std::int32_t, 4> metrics{0, 0, 8, 4};  // x, y, width, height
    std::string failing;
    std::vector<std::string> calls;
    std::vector<bitmapInfoHeader> headers;
    int frame = 0;

    static std::string hex(U value) {
        char text[32];
        std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(value));
        return text;
    }
    static std::string low(U value) { return std::to_string(static_cast<std::int32_t>(value)); }

    U result(const char* name, U success) { return failing == name ? noise : success; }

    GdiCalls table() {
        return {
            .getSystemMetrics =
                [this](U index) {
                    calls.push_back("GetSystemMetrics(" + low(index) + ")");
                    return noise | static_cast<std::uint32_t>(metrics[index - 76]);
                },
            .getDC =
                [this](U window) {
                    calls.push_back("GetDC(" + hex(window) + ")");
                    return failing == "GetDC" ? 0 : screenDC;
                },
            .releaseDC =
                [this](U window, U dc) {
                    calls.push_back("ReleaseDC(" + hex(window) + "," + hex(dc) + ")");
                    return U{1};
                },
            .createCompatibleDC =
                [this](U dc) {
                    calls.push_back("CreateCompatibleDC(" + hex(dc) + ")");
                    return failing == "CreateCompatibleDC" ? 0 : memDC;
                },
            .createCompatibleBmp =
                [this](U dc, U width, U height) {
                    calls.push_back("CreateCompatibleBitmap(" + hex(dc) + "," + low(width) + "," +
                                    low(height) + ")");
                    return failing == "CreateCompatibleBitmap" ? 0 : bitmap;
                },
            .selectObject =
                [this](U dc, U object) {
                    calls.push_back("SelectObject(" + hex(dc) + "," + hex(object) + ")");
                    return oldBitmap;
                },
            .deleteDC =
                [this](U dc) {
                    calls.push_back("DeleteDC(" + hex(dc) + ")");
                    return U{1};
                },
            .deleteObject =
                [this](U object) {
                    calls.push_back("DeleteObject(" + hex(object) + ")");
                    return U{1};
                },
            .bitBlt =
                [this](U dest, U x, U y, U width, U height, U source, U sourceX, U sourceY, U rop) {
                    calls.push_back("BitBlt(" + hex(dest) + "," + low(x) + "," + low(y) + "," +
                                    low(width) + "," + low(height) + "," + hex(source) + "," +
                                    low(sourceX) + "," + low(sourceY) + "," + hex(rop) + ")");
                    return result("BitBlt", noise | 1);
                },
            .getDIBits =
                [this](U dc, U bmp, U start, U lines, U bits, U info, U usage) {
                    calls.push_back("GetDIBits(" + hex(dc) + "," + hex(bmp) + "," + low(start) +
                                    "," + low(lines) + ",bits,header," + low(usage) + ")");
                    const auto& header = *reinterpret_cast<const bitmapInfoHeader*>(info);
                    headers.push_back(header);
                    auto* out = reinterpret_cast<std::uint8_t*>(bits);
                    const std::size_t size = static_cast<std::size_t>(header.biWidth) *
                                             static_cast<std::size_t>(-header.biHeight) * 4;
                    ++frame;
                    for (std::size_t i = 0; i < size; ++i) {
                        out[i] = static_cast<std::uint8_t>(i + static_cast<std::size_t>(frame));
                    }
                    return result("GetDIBits", noise | lines);
                },
        };
    }
};

const std::vector<std::string> metricCalls = {"GetSystemMetrics(76)", "GetSystemMetrics(77)",
                                              "GetSystemMetrics(78)", "GetSystemMetrics(79)"};

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(GdiCapturer, FailedCreationReleasesWhatItAcquiredInReverse) {
    struct Case {
        std::array<std::int32_t, 4> metrics;
        std::string failing;
        std::string error;
        std::vector<std::string> calls;  // after the four metrics
    };
    const Case cases[] = {
        {{0, 0, 0, 1080}, "", "could not read screen size (got 0x1080)", {}},
        {{0, 0, 1920, -1}, "", "could not read screen size (got 1920x-1)", {}},
        {{0, 0, 8, 4}, "GetDC", "GetDC failed", {"GetDC(0)"}},
        {{0, 0, 8, 4},
         "CreateCompatibleDC",
         "CreateCompatibleDC failed",
         {"GetDC(0)", "CreateCompatibleDC(0x100)", "ReleaseDC(0,0x100)"}},
        {{0, 0, 8, 4},
         "CreateCompatibleBitmap",
         "CreateCompatibleBitmap failed",
         {"GetDC(0)", "CreateCompatibleDC(0x100)", "CreateCompatibleBitmap(0x100,8,4)",
          "DeleteDC(0x200)", "ReleaseDC(0,0x100)"}},
    };
    for (const Case& c : cases) {
        FakeGdi gdi{.metrics = c.metrics, .failing = c.failing};
        const GdiCalls calls = gdi.table();
        Result<std::unique_ptr<ScreenCapturer>> capturer = newScreenCapturer(calls);
        ASSERT_FALSE(capturer) << c.error;
        EXPECT_EQ(capturer.error().message(), c.error);
        EXPECT_EQ(gdi.calls, join(metricCalls, c.calls)) << c.error;
    }
}

TEST(GdiCapturer, CapturesIntoOneBufferAndClosesInReverse) {
    // A monitor left of and above the primary one: the virtual screen starts at (-5, -3).
    FakeGdi gdi{.metrics = {-5, -3, 8, 4}};
    const GdiCalls calls = gdi.table();
    Result<std::unique_ptr<ScreenCapturer>> capturer = newScreenCapturer(calls);
    ASSERT_TRUE(capturer) << capturer.error().message();
    EXPECT_EQ((*capturer)->width(), 8);
    EXPECT_EQ((*capturer)->height(), 4);
    EXPECT_EQ(gdi.calls, join(metricCalls,
                              {"GetDC(0)", "CreateCompatibleDC(0x100)",
                               "CreateCompatibleBitmap(0x100,8,4)", "SelectObject(0x200,0x300)"}));

    gdi.calls.clear();
    Result<Frame> first = (*capturer)->captureFrame();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(gdi.calls, (std::vector<std::string>{"BitBlt(0x200,0,0,8,4,0x100,-5,-3,0x40cc0020)",
                                                   "GetDIBits(0x200,0x300,0,4,bits,header,0)"}));
    ASSERT_EQ(gdi.headers.size(), 1u);
    const bitmapInfoHeader& h = gdi.headers[0];
    EXPECT_EQ(h.biSize, 40u);
    EXPECT_EQ(h.biWidth, 8);
    EXPECT_EQ(h.biHeight, -4) << "rows must come top-down";
    EXPECT_EQ(h.biPlanes, 1);
    EXPECT_EQ(h.biBitCount, 32);
    EXPECT_EQ(h.biCompression, 0u);
    EXPECT_EQ(h.biSizeImage, 0u);
    EXPECT_EQ(h.biXPelsPerMeter, 0);
    EXPECT_EQ(h.biYPelsPerMeter, 0);
    EXPECT_EQ(h.biClrUsed, 0u);
    EXPECT_EQ(h.biClrImportant, 0u);
    ASSERT_EQ(first->pixels.size(), 8u * 4 * 4);
    EXPECT_EQ(first->pixels[0], 1);
    const std::uint8_t* buffer = first->pixels.data();

    Result<Frame> second = (*capturer)->captureFrame();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->pixels.data(), buffer) << "every frame goes into the one buffer";
    EXPECT_EQ(second->pixels[0], 2);

    gdi.calls.clear();
    (*capturer)->close();
    EXPECT_EQ(gdi.calls,
              (std::vector<std::string>{"SelectObject(0x200,0x400)", "DeleteObject(0x300)",
                                        "DeleteDC(0x200)", "ReleaseDC(0,0x100)"}));
    capturer->reset();
    EXPECT_EQ(gdi.calls.size(), 4u) << "closing twice released something twice";
}

TEST(GdiCapturer, AFailedFrameLeavesTheCapturerUsable) {
    for (const char* failing : {"BitBlt", "GetDIBits"}) {
        FakeGdi gdi;
        const GdiCalls calls = gdi.table();
        Result<std::unique_ptr<ScreenCapturer>> capturer = newScreenCapturer(calls);
        ASSERT_TRUE(capturer);
        gdi.failing = failing;
        gdi.calls.clear();
        Result<Frame> frame = (*capturer)->captureFrame();
        ASSERT_FALSE(frame);
        EXPECT_EQ(frame.error().message(), std::string(failing) + " failed");
        EXPECT_EQ(gdi.calls.size(), gdi.failing == "BitBlt" ? 1u : 2u);
        gdi.failing.clear();
        EXPECT_TRUE((*capturer)->captureFrame()) << "after a failed " << failing;
    }
}

namespace {

EncoderSeams collectInto(const std::shared_ptr<RecordingTrack>& track) {
    EncoderSeams seams;
    seams.newTrack = [track](const TrackFormat&) -> Result<std::shared_ptr<SampleTrack>> {
        return track;
    };
    return seams;
}

}  // namespace

TEST(VideoPipeline, RunsAWindowsEncoderFoundOnPath) {
    // The stand-in as "ffmpeg.exe" in a directory with spaces, found through PATH and PATHEXT
    // and started through a quoted command line.
    TempDir tmp;
    const std::string dir = tmp / "Corvane Remote tools";
    const std::string program = dir + "\\ffmpeg.exe";
    ASSERT_TRUE(CreateDirectoryW(widen(dir).c_str(), nullptr));
    ASSERT_TRUE(
        CopyFileW(widen(nativePath(STAND_IN_ENCODER)).c_str(), widen(program).c_str(), TRUE));
    ScopedEnv path("PATH", dir + ";C:\\windows\\system32");
    ScopedEnv pathExt("PATHEXT", ".COM;.EXE");
    ScopedEnv mode("CORVANE_STAND_IN", "encode");
    ScopedEnv record("CORVANE_STAND_IN_RECORD", tmp / "record");

    auto track = std::make_shared<RecordingTrack>();
    Result<std::unique_ptr<VideoEncoder>> encoder = startVideoEncoder(collectInto(track));
    ASSERT_TRUE(encoder) << encoder.error().message();
    // Whole frames of the virtual screen, one after another.
    EXPECT_TRUE(eventually([&] { return track->bytes().find("frame 2 ") != std::string::npos; }))
        << track->bytes();
    (*encoder)->close();
    const std::string out = track->bytes();
    EXPECT_NE(out.find(std::string("\x41\x80", 2) + "end "), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 3), " 0\n") << "a frame reached the encoder in part";

    const std::string recorded = readFile(tmp / "record");
    std::ostringstream size;
    size << GetSystemMetrics(SM_CXVIRTUALSCREEN) << "x" << GetSystemMetrics(SM_CYVIRTUALSCREEN);
    EXPECT_NE(recorded.find("arg:-y\narg:-f\narg:rawvideo\narg:-pix_fmt\narg:bgra\narg:-s\narg:" +
                            size.str() + "\n"),
              std::string::npos)
        << recorded;
    EXPECT_NE(recorded.find("stdin:pipe\nstdout:pipe\nstderr:pipe\n"), std::string::npos)
        << recorded;
}

TEST(VideoPipeline, RealEncoderMakesH264) {
    // scripts/windows-ffmpeg installs the Windows build of the encoder (./run test does).
    if (std::string_view(WINDOWS_FFMPEG).empty()) {
        GTEST_SKIP() << "no Windows ffmpeg.exe (scripts/windows-ffmpeg installs it)";
    }
    const std::string ffmpeg = nativePath(WINDOWS_FFMPEG);
    auto track = std::make_shared<RecordingTrack>();
    EncoderSeams seams = collectInto(track);
    seams.findEncoder = [&]() -> Result<std::string> { return ffmpeg; };
    Result<std::unique_ptr<VideoEncoder>> encoder = startVideoEncoder(std::move(seams));
    ASSERT_TRUE(encoder) << encoder.error().message();
    std::this_thread::sleep_for(3s);
    (*encoder)->close();

    // An Annex B stream with parameter sets and a key frame.
    const std::string out = track->bytes();
    ASSERT_GT(out.size(), 4u);
    EXPECT_EQ(out.substr(0, 4), std::string("\0\0\0\1", 4));
    std::set<int> types;
    for (std::size_t at = out.find(std::string("\0\0\1", 3)); at != std::string::npos;
         at = out.find(std::string("\0\0\1", 3), at + 3)) {
        if (at + 3 < out.size()) {
            types.insert(out[at + 3] & 0x1f);
        }
    }
    EXPECT_TRUE(types.count(7) && types.count(8) && types.count(5)) << out.size() << " bytes";
}
