// A stand-in for the external encoder, started by the tests in its place. It takes the real
// encoder's arguments and behaves as the test asks through CORVANE_STAND_IN (or a first
// argument "--stand-in=MODE", which wins):
//   encode  (default) reads frames of the size given after "-s" and writes one line per frame,
//           "frame N HASH" (FNV-1a of its bytes, 8 hex digits), then "end FRAMES LEFTOVER" at the
//           end of its input, and exits; each line is a NAL unit of its own
//           (00 00 00 01 41 80, then the line)
//   exit    exits at once, with the status CORVANE_STAND_IN_STATUS gives (0 without it)
//   stall   never reads and never exits
//   linger  reads its input to the end, then never exits (nor closes its output)
//   parent  starts a second stand-in in "stall" mode through the agent's piped-child seam, then
//           waits for ever; for tests of what happens to that child when this one is killed
//   orphan  starts a second stand-in in "stall" mode that shares its standard error and nothing
//           else, writes "orphan PID\n" (that one's) to standard error and exits as "exit"
//           does; for tests of a child whose standard error stays open after it has ended
// With CORVANE_STAND_IN_RECORD=<file> it first writes there its pid, its arguments and the
// kinds of its standard streams, one item a line. With CORVANE_STAND_IN_STDERR=<count> it then
// writes that many bytes of numbered lines (standInErrorText) to its standard error, in pieces
// as a program's messages come, before it does what its mode says.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process.h"
#include "stand_in_io.h"

namespace {

[[noreturn]] void waitForEver() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

void record(const char* path, int argc, char** argv) {
    std::string text = "pid:" + std::to_string(processId()) + "\n";
    for (int i = 1; i < argc; ++i) {
        text += "arg:" + std::string(argv[i]) + "\n";
    }
    text +=
        "stdin:" + streamKind(0) + "\nstdout:" + streamKind(1) + "\nstderr:" + streamKind(2) + "\n";
    // A handle the test opened for inheritance: the encoder must not get it.
    if (const char* probe = std::getenv("CORVANE_STAND_IN_PROBE")) {
        text +=
            std::string("probe:") + (handleIsOpen(std::stoull(probe)) ? "open" : "closed") + "\n";
    }
    const std::string partial = std::string(path) + ".tmp";
    std::ofstream(partial, std::ios::binary) << text;
    std::rename(partial.c_str(), path);
}

std::size_t frameSize(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        unsigned long width = 0;
        unsigned long height = 0;
        if (std::string_view(argv[i]) == "-s" &&
            std::sscanf(argv[i + 1], "%lux%lu", &width, &height) == 2) {
            return width * height * 4;
        }
    }
    return 0;
}

bool say(const std::string& line) {
    return writeOutput(line.data(), line.size());
}

// A line as the real encoder writes a frame: one write, one NAL unit (a P slice for the first
// macroblock), so the agent's reader takes it for a frame of its own.
bool sayFrame(const std::string& line) {
    return say(std::string("\0\0\0\1\x41\x80", 6) + line);
}

int encode(std::size_t size) {
    if (size == 0) {
        return 2;
    }
    std::vector<unsigned char> frame(size);
    std::size_t have = 0;
    unsigned long frames = 0;
    for (;;) {
        const std::size_t n = readInput(frame.data() + have, size - have);
        if (n == 0) {
            break;
        }
        have += n;
        if (have == size) {
            std::uint32_t hash = 2166136261u;
            for (const unsigned char byte : frame) {
                hash = (hash ^ byte) * 16777619u;
            }
            char line[64];
            std::snprintf(line, sizeof line, "frame %lu %08x\n", frames++,
                          static_cast<unsigned>(hash));
            if (!sayFrame(line)) {
                return 1;
            }
            have = 0;
        }
    }
    sayFrame("end " + std::to_string(frames) + " " + std::to_string(have) + "\n");
    return 0;
}

int exitStatus() {
    const char* status = std::getenv("CORVANE_STAND_IN_STATUS");
    return status != nullptr ? std::atoi(status) : 0;
}

void complain() {
    const char* count = std::getenv("CORVANE_STAND_IN_STDERR");
    if (count == nullptr) {
        return;
    }
    const std::string text = standInErrorText(std::stoul(count));
    for (std::size_t at = 0; at < text.size(); at += 4000) {
        const std::size_t piece = std::min<std::size_t>(4000, text.size() - at);
        if (!writeErrors(text.data() + at, piece)) {
            return;
        }
    }
}

int startOrphan() {
    const SearchFacts facts = searchFacts();
    const unsigned long pid =
        facts.executable ? startSharingErrors(*facts.executable, {"--stand-in=stall"}) : 0;
    if (pid == 0) {
        return 4;
    }
    const std::string line = "orphan " + std::to_string(pid) + "\n";
    writeErrors(line.data(), line.size());
    return exitStatus();
}

int startStalledChild() {
    const SearchFacts facts = searchFacts();
    auto child = newPipedChild();
    if (!facts.executable || !child ||
        !(*child)->start({*facts.executable, {"--stand-in=stall"}})) {
        return 3;
    }
    waitForEver();
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode;
    if (const char* env = std::getenv("CORVANE_STAND_IN")) {
        mode = env;
    }
    if (argc > 1 && std::string_view(argv[1]).starts_with("--stand-in=")) {
        mode = std::string_view(argv[1]).substr(11);
    }
    if (mode == "parent") {
        return startStalledChild();
    }
    if (mode == "orphan") {
        return startOrphan();
    }
    if (const char* path = std::getenv("CORVANE_STAND_IN_RECORD")) {
        record(path, argc, argv);
    }
    complain();
    if (mode == "exit") {
        return exitStatus();
    }
    if (mode == "stall") {
        waitForEver();
    }
    if (mode == "linger") {
        char buffer[65536];
        while (readInput(buffer, sizeof buffer) > 0) {
        }
        waitForEver();
    }
    return encode(frameSize(argc, argv));
}
