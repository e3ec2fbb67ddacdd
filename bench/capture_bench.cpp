// Prints what screen capture and the encoder pipeline cost on this machine, on private Xvfb
// displays: capture time per frame with MIT-SHM (and with plain GetImage requests) beside a
// plain memcpy of the same bytes, and the CPU that a 15 fps pipeline at 1920x1080 takes in the
// agent's own process, with the encoder's and the X server's CPU apart.
//
//   ./run bench            (or build/linux/bench/capture_bench [seconds])
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture.h"
#include "encoder.h"
#include "xvfb_linux.h"

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

namespace {

double cpuSeconds(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double selfCpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return cpuSeconds(usage);
}

double childrenCpu() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return cpuSeconds(usage);
}

// CPU time of another process so far (user + system), from /proc.
double processCpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t paren = text.rfind(')');
    if (paren == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) {
            utime = std::stoull(field);
        } else if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Setenv {
    explicit Setenv(const std::string& display) { setenv("DISPLAY", display.c_str(), 1); }
    ~Setenv() { unsetenv("DISPLAY"); }
};

struct CaptureFigures {
    double wallMs = 0;    // per frame
    double agentMs = 0;   // this process's CPU per frame
    double serverMs = 0;  // the X server's CPU per frame
    std::string method;
};

CaptureFigures measureCapture(int width, int height, bool sharedMemory, int frames) {
    std::vector<std::string> args;
    if (!sharedMemory) {
        args = {"-extension", "MIT-SHM"};
    }
    VirtualDisplay display(width, height, args);
    Setenv env(display.name());
    auto capturer = newScreenCapturer();
    if (!capturer) {
        std::fprintf(stderr, "capturer: %s\n", capturer.error().message().c_str());
        std::exit(1);
    }
    for (int i = 0; i < 5; ++i) {
        (void)(*capturer)->captureFrame();
    }
    const double cpu0 = selfCpu();
    const double server0 = processCpu(display.pid());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        if (!(*capturer)->captureFrame()) {
            std::fprintf(stderr, "capture failed\n");
            std::exit(1);
        }
    }
    const double wall = Seconds(std::chrono::steady_clock::now() - start).count();
    CaptureFigures figures;
    figures.wallMs = wall * 1000 / frames;
    figures.agentMs = (selfCpu() - cpu0) * 1000 / frames;
    figures.serverMs = (processCpu(display.pid()) - server0) * 1000 / frames;
    figures.method = std::string((*capturer)->method());
    return figures;
}

double measureMemcpy(int width, int height, int frames) {
    const std::size_t size = static_cast<std::size_t>(width) * height * 4;
    std::vector<std::uint8_t> from(size, 1);
    std::vector<std::uint8_t> to(size, 2);
    std::memcpy(to.data(), from.data(), size);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        from[static_cast<std::size_t>(i) % size] = static_cast<std::uint8_t>(i);
        std::memcpy(to.data(), from.data(), size);
        asm volatile("" : : "r"(to.data()) : "memory");
    }
    return Seconds(std::chrono::steady_clock::now() - start).count() * 1000 / frames;
}

// Keeps the screen changing at about 15 Hz from a process of its own, so that its drawing
// counts neither as the agent's CPU nor as the encoder's.
pid_t startAnimator(const std::string& displayName, int width, int height) {
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    Display* display = XOpenDisplay(displayName.c_str());
    if (display == nullptr) {
        _exit(1);
    }
    const int w = width * 2 / 3;
    const int h = height * 2 / 3;
    char* data = static_cast<char*>(std::malloc(static_cast<std::size_t>(w) * h * 4));
    XImage* image = XCreateImage(display, DefaultVisual(display, 0), 24, ZPixmap, 0, data,
                                 static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
    GC gc = XCreateGC(display, DefaultRootWindow(display), 0, nullptr);
    std::uint32_t seed = 1;
    for (int frame = 0;; ++frame) {
        auto* pixels = reinterpret_cast<std::uint32_t*>(data);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                seed = seed * 1664525u + 1013904223u;
                // A moving gradient with some noise: neither trivial nor pure noise to encode.
                pixels[y * w + x] = static_cast<std::uint32_t>(((x + frame * 8) & 0xff) |
                                                               (((y + frame * 4) & 0xff) << 8)) |
                                    ((seed >> 24) & 0x3f) << 16;
            }
        }
        XPutImage(display, DefaultRootWindow(display), gc, image, 0, 0, width / 6, height / 6,
                  static_cast<unsigned>(w), static_cast<unsigned>(h));
        XSync(display, False);
        usleep(66'666);
    }
}

// Counts the samples and keeps the stream for the frame count.
class CountingTrack final : public SampleTrack {
public:
    Result<void> writeSample(MediaSample sample) override {
        std::lock_guard lock(mu_);
        ++samples;
        stream.append(sample.data.begin(), sample.data.end());
        return {};
    }
    // A viewer from the start: the encoder runs from the first tick.
    bool takeKeyFrameRequest() override { return !std::exchange(asked_, true); }
    bool asked_ = false;  // the capture thread's
    std::mutex mu_;
    std::size_t samples = 0;
    std::string stream;
};

int countFrames(const std::string& stream) {
    char path[] = "/tmp/corvane-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return -1;
    }
    close(fd);
    std::ofstream(path, std::ios::binary) << stream;
    const std::string command = std::string(
                                    "ffprobe -v error -count_frames -select_streams v:0 "
                                    "-show_entries stream=nb_read_frames -of csv=p=0 ") +
                                path;
    int frames = -1;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        if (std::fscanf(pipe, "%d", &frames) != 1) {
            frames = -1;
        }
        pclose(pipe);
    }
    unlink(path);
    return frames;
}

void measurePipeline(bool changing, double seconds) {
    VirtualDisplay display(1920, 1080);
    Setenv env(display.name());
    const pid_t animator = changing ? startAnimator(display.name(), 1920, 1080) : -1;
    std::this_thread::sleep_for(300ms);

    auto track = std::make_shared<CountingTrack>();
    EncoderSeams seams;
    seams.newTrack = [&](const TrackFormat&) -> Result<std::shared_ptr<SampleTrack>> {
        return track;
    };
    const double children0 = childrenCpu();
    auto encoder = startVideoEncoder(std::move(seams));
    if (!encoder) {
        std::fprintf(stderr, "pipeline: %s\n", encoder.error().message().c_str());
        std::exit(1);
    }
    // The first second warms up the encoder; the measurement starts after it.
    std::this_thread::sleep_for(1s);
    const double self0 = selfCpu();
    const double server0 = processCpu(display.pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(Seconds(seconds));
    const double wall = Seconds(std::chrono::steady_clock::now() - start).count();
    const double self = selfCpu() - self0;
    const double server = processCpu(display.pid()) - server0;
    (*encoder)->close();
    // The encoder has been reaped by close(): its whole run is in the children's figure.
    const double encoderCpu = childrenCpu() - children0;
    encoder->reset();
    if (animator > 0) {
        kill(animator, SIGKILL);
        waitpid(animator, nullptr, 0);
    }
    const int frames = countFrames(track->stream);
    const double total = wall + 1.0;  // the encoder ran for the warm-up too
    std::printf(
        "  %-8s  %6.1f ms/s (%4.1f%% of a core)   %6.1f ms/s (%5.1f%%)   %6.1f ms/s   "
        "%4d frames in %.1f s = %.1f fps, %zu samples, %.0f kbit/s\n",
        changing ? "changing" : "static", self * 1000 / wall, self * 100 / wall,
        encoderCpu * 1000 / total, encoderCpu * 100 / total, server * 1000 / wall, frames, total,
        frames / total, track->samples, track->stream.size() * 8.0 / 1000 / total);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    std::printf("Screen capture, per frame (wall time; CPU of this process and of the X server)\n");
    std::printf("  %-10s  %-28s  %-28s  %s\n", "size", "MIT-SHM (xshm)", "plain GetImage",
                "memcpy of the same bytes");
    for (const auto& [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
        const int frames = 150;
        const CaptureFigures shm = measureCapture(w, h, true, frames);
        const CaptureFigures plain = measureCapture(w, h, false, frames / 3);
        const double copy = measureMemcpy(w, h, frames);
        char size[16];
        std::snprintf(size, sizeof size, "%dx%d", w, h);
        std::printf(
            "  %-10s  %5.2f ms (agent %4.2f, X %4.2f)  %5.2f ms (agent %4.2f, X %4.2f)  "
            "%5.2f ms   (xshm = %.1f x memcpy)\n",
            size, shm.wallMs, shm.agentMs, shm.serverMs, plain.wallMs, plain.agentMs,
            plain.serverMs, copy, shm.wallMs / copy);
        if (shm.method != "xshm" || plain.method != "xgetimage") {
            std::printf("  (methods were %s and %s)\n", shm.method.c_str(), plain.method.c_str());
        }
    }
    std::printf("\nPipeline at 1920x1080, 15 fps, system ffmpeg (libx264 ultrafast), %.0f s each\n",
                seconds);
    std::printf("  %-8s  %-30s  %-22s  %-11s  %s\n", "screen", "agent process CPU", "ffmpeg CPU",
                "X server", "output");
    measurePipeline(false, seconds);
    measurePipeline(true, seconds);
    std::printf("\n%ld CPU cores; other work on the machine shows in these figures.\n",
                sysconf(_SC_NPROCESSORS_ONLN));
    return 0;
}
