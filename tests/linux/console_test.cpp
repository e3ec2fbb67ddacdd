// The real agent's pairing console: the console-like window on a display, and the terminal
// without one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "config.h"
#include "console.h"
#include "pairing_rows.h"
#include "signal_server.h"
#include "support.h"
#include "x11_linux.h"
#include "xvfb_linux.h"

namespace {

const std::string code = "K7Q2M9XP";

std::vector<std::string> rowsOf(const std::string& text) {
    ScreenText screen;
    screen.write(text);
    return screen.rows();
}

// The first rows of `rows`, or all of them when there are fewer.
std::vector<std::string> head(const std::vector<std::string>& rows, std::size_t n) {
    return {rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(std::min(n, rows.size()))};
}

bool showsSpinner(const std::string& row) {
    return std::regex_match(row, std::regex(R"(  [|/\\-])"));
}

class PairingConsole : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(portAccepts(config::singleInstancePort))
            << "127.0.0.1:" << config::singleInstancePort << " is already taken";
        linkInstalledAgent(tmp / "data", AGENT_EXE);
    }

    std::vector<std::string> env(const std::string& display) const {
        std::vector<std::string> vars = {
            "HOME=" + tmp.path(), "XDG_DATA_HOME=" + (tmp / "data"), "PATH=/usr/bin:/bin",
            "SSL_CERT_FILE=" + SignalServer::caPath(),
            // What the window shows, mirrored by a library preloaded in front of GTK (ASan would
            // refuse a library loaded before its own).
            "LD_PRELOAD=" CONSOLE_MIRROR, "CORVANE_TEST_CONSOLE_TEXT=" + mirror(),
            "ASAN_OPTIONS=verify_asan_link_order=0"};
        if (!display.empty()) {
            vars.push_back("DISPLAY=" + display);
        }
        if (const char* options = std::getenv("TSAN_OPTIONS")) {
            vars.push_back(std::string("TSAN_OPTIONS=") + options);
        }
        return vars;
    }
    std::string mirror() const { return tmp / "console.txt"; }

    // Answers the agent's hello as a website that wants the device paired.
    void askForPairing() {
        ASSERT_TRUE(server.waitHandshake(std::chrono::seconds(20)));
        ASSERT_TRUE(server.waitMessage());
        server.send(R"({"type":"device-registered","device_secret":"s3cret","pairing_code":")" +
                    code + R"(","expires_at":"2026-12-15T23:59:00Z"})");
    }

    TempDir tmp;
    SignalServer server = SignalServer::start(ListenMode::normal, agentSignalPort());
};

}  // namespace

TEST_F(PairingConsole, WindowShowsTheCodeAndClosesOnceClaimed) {
    VirtualDisplay display;
    Child agent(AGENT_EXE, {env(display.name()), tmp / "out", tmp / "err", false});
    askForPairing();

    const std::vector<std::string> expected = pairingConsoleRows(code, config::websiteName);
    std::vector<std::string> rows;
    ASSERT_TRUE(eventually([&] {
        rows = rowsOf(readFile(mirror()));
        return rows.size() == expected.size() + 1 && showsSpinner(rows.back());
    })) << readFile(mirror());
    EXPECT_EQ(head(rows, expected.size()), expected);

    server.send(R"({"type":"device-claimed"})");
    // The spinner's row, left blank, is the empty line before the claimed lines.
    std::vector<std::string> claimed = expected;
    claimed.insert(claimed.end(), {"   ", pairedRows[0], pairedRows[1], ""});
    ASSERT_TRUE(eventually([&] {
        rows = rowsOf(readFile(mirror()));
        return rows.size() == claimed.size();
    })) << readFile(mirror());
    EXPECT_EQ(rows, claimed);

    // The window goes about two seconds later; the agent stays. The mirror goes as the window
    // is destroyed, a moment before the X server has taken the window away.
    ASSERT_TRUE(eventually([&] { return access(mirror().c_str(), F_OK) != 0; }));
    EXPECT_TRUE(
        eventually([&] { return XConnection(display.name()).findWindow("Corvane Remote") == 0u; }));
    EXPECT_TRUE(agent.running());
    kill(agent.pid(), SIGTERM);
    EXPECT_EQ(agent.wait(), 0);
    EXPECT_EQ(readFile(tmp / "err").find("Sanitizer"), std::string::npos) << readFile(tmp / "err");
}

TEST_F(PairingConsole, ClosingTheWindowEndsTheAgentWithStatusZero) {
    VirtualDisplay display;
    Child agent(AGENT_EXE, {env(display.name()), tmp / "out", tmp / "err", false});
    askForPairing();

    XConnection x(display.name());
    Window window = 0;
    ASSERT_TRUE(eventually([&] { return (window = x.findWindow("Corvane Remote")) != 0; }));
    x.askToClose(window);
    EXPECT_EQ(agent.wait(), 0);
}

namespace {

// The agent in a session of its own whose controlling terminal is a pseudo-terminal; its
// standard streams stay files, so the terminal shows the console's text alone.
class TerminalAgent {
public:
    TerminalAgent(const std::vector<std::string>& env, const std::string& out) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        const std::string slave = ptsname(master_);
        std::vector<char*> envp;
        for (const std::string& e : env) {
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            const int tty = open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
            const int file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(tty, 0);
            dup2(file, 1);
            dup2(file, 2);
            char* argv[] = {const_cast<char*>(AGENT_EXE), nullptr};
            execve(AGENT_EXE, argv, envp.data());
            _exit(127);
        }
    }
    ~TerminalAgent() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(master_);
    }

    // Reads what the terminal got within `timeout`.
    std::string& read(std::chrono::milliseconds timeout) {
        pollfd p{.fd = master_, .events = POLLIN};
        while (poll(&p, 1, static_cast<int>(timeout.count())) > 0) {
            char buf[4096];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            text_.append(buf, static_cast<std::size_t>(n));
            timeout = std::chrono::milliseconds(50);
        }
        return text_;
    }

    void type(std::string_view keys) { (void)!::write(master_, keys.data(), keys.size()); }

    std::optional<int> wait() {
        int status = 0;
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? std::optional(WEXITSTATUS(status)) : std::nullopt;
            }
            usleep(20000);
        }
        return std::nullopt;
    }

private:
    int master_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string text_;
};

}  // namespace

TEST_F(PairingConsole, WithoutADisplayTheTerminalShowsTheCodeAndCtrlCEndsTheAgent) {
    TerminalAgent agent(env(""), tmp / "out");
    askForPairing();

    const std::vector<std::string> expected = pairingConsoleRows(code, config::websiteName);
    std::vector<std::string> rows;
    ASSERT_TRUE(eventually([&] {
        rows = rowsOf(agent.read(std::chrono::milliseconds(200)));
        return rows.size() == expected.size() + 1 && showsSpinner(rows.back());
    })) << agent.read(std::chrono::milliseconds(0));
    EXPECT_EQ(head(rows, expected.size()), expected);
    EXPECT_EQ(readFile(tmp / "out").find("PAIRING CODE"), std::string::npos)
        << "the console's text goes to the terminal only";

    agent.type("\x03");  // Ctrl+C, turned into SIGINT by the terminal
    EXPECT_EQ(agent.wait(), 0);
}
