// The real Windows agent started from a download folder: it installs itself under %AppData%,
// and the installed copy takes over.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "config.h"
#include "install_fs.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;

// `path` in double quotes with each backslash doubled, as the log quotes it.
std::string quoted(const std::string& path) {
    std::string out = "\"";
    for (const char c : path) {
        out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    return out + "\"";
}

class SelfInstall : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(agentExe().empty()) << "CORVANE_AGENT_EXE is not set";
        ASSERT_FALSE(portAccepts(config::singleInstancePort))
            << "127.0.0.1:" << config::singleInstancePort << " is already taken";
        CreateDirectoryW(widen(tmp / "Downloads").c_str(), nullptr);
        ASSERT_TRUE(CopyFileW(widen(agentExe()).c_str(), widen(downloaded()).c_str(), FALSE));
        writeFile(tmp / "Downloads/ffmpeg.exe", "the encoder beside the download");
        agentBytes_ = readFile(agentExe());
    }
    void TearDown() override {
        endProcessesOf(installed());
        endProcessesOf(downloaded());
    }

    std::string installDir() const { return tmp / "AppData/CorvaneRemote"; }
    std::string installed() const { return installDir() + "\\Corvane-Remote.exe"; }
    std::string downloaded() const { return tmp / "Downloads/Corvane-Remote.exe"; }
    std::string out() const { return readFile(tmp / "agent.out"); }

    Child start(const std::string& program) {
        // Without the test's console, as a program started from the desktop has none.
        return Child(program, {tmp / "agent.out", tmp / "agent.err", "", DETACHED_PROCESS});
    }

    // The installed copy runs alone and holds the port.
    void expectOnlyTheInstalledCopyRuns() {
        EXPECT_TRUE(eventually([] { return portAccepts(config::singleInstancePort); }))
            << "nobody holds the port; the log:\n"
            << out();
        EXPECT_EQ(processesOf(installed()).size(), 1u) << out();
        EXPECT_EQ(processesOf(downloaded()).size(), 0u);
    }

    // The agent started is still running, from where it was started, and holds the port.
    void expectRunningInPlace(Child& agent) {
        EXPECT_TRUE(eventually([] { return portAccepts(config::singleInstancePort); })) << out();
        EXPECT_TRUE(agent.running());
        EXPECT_EQ(processesOf(installed()).size(), 0u);
    }

    TempDir tmp;
    ScopedEnv appData{"AppData", tmp / "AppData"};
    std::string agentBytes_;
};

}  // namespace

TEST_F(SelfInstall, FromADownloadFolderInstallsAndHandsOverToTheInstalledCopy) {
    Child first = start(downloaded());
    EXPECT_EQ(first.wait(), 0u) << out();

    EXPECT_EQ(messageStarting(out(), "installed to"),
              "installed to " + installed() + " - relaunching from there");
    EXPECT_TRUE(readFile(installed()) == agentBytes_) << "the installed copy differs";
    EXPECT_EQ(readFile(installDir() + "\\ffmpeg.exe"), "the encoder beside the download");
    EXPECT_FALSE(isDirectory(installed() + ".new"));
    EXPECT_EQ(GetFileAttributesW(widen(installed() + ".new").c_str()), INVALID_FILE_ATTRIBUTES);
    expectOnlyTheInstalledCopyRuns();
    // The copy writes to the same standard output and log file.
    EXPECT_TRUE(eventually([&] {
        return readFile(installDir() + "\\agent.log").find("installed to") != std::string::npos;
    }));
    // A build that records no digest for its encoder takes the one beside it unchecked, and
    // says so once.
    const std::string unchecked =
        "this build records no SHA-256 for ffmpeg.exe: the one beside the agent is used unchecked";
    EXPECT_TRUE(eventually([&] { return !messageStarting(out(), unchecked).empty(); })) << out();
    const std::string log = readFile(installDir() + "\\agent.log");
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = log.find(unchecked, at)) != std::string::npos; ++at) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << log;
}

// A release records the digest of the ffmpeg.exe it ships: only that one is installed beside
// it; another one beside the download (a browser's Downloads folder holds whatever sites put
// there) is left where it is, and said so.
TEST_F(SelfInstall, AReleaseInstallsOnlyTheEncoderItShips) {
    const std::string mismatch =
        "ffmpeg.exe beside the agent does not match this build's - not used";
    struct Case {
        const char* name;
        std::string beside;
        std::optional<std::string> installedEncoder;
        std::string line;  // "" when there is none
    };
    const Case cases[] = {
        {"the encoder it ships", PINNED_ENCODER, PINNED_ENCODER, ""},
        {"a planted one", "the encoder beside the download", std::nullopt, mismatch},
    };
    ASSERT_TRUE(CopyFileW(widen(PINNED_AGENT_EXE).c_str(), widen(downloaded()).c_str(), FALSE));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteFileW(widen(installDir() + "\\ffmpeg.exe").c_str());
        DeleteFileW(widen(tmp / "agent.out").c_str());
        writeFile(tmp / "Downloads/ffmpeg.exe", c.beside);
        Child first = start(downloaded());
        EXPECT_EQ(first.wait(), 0u) << out();
        expectOnlyTheInstalledCopyRuns();
        EXPECT_EQ(messageStarting(out(), mismatch), c.line) << out();
        EXPECT_EQ(messageStarting(out(), "this build records no SHA-256"), "") << out();
        const bool present = GetFileAttributesW(widen(installDir() + "\\ffmpeg.exe").c_str()) !=
                             INVALID_FILE_ATTRIBUTES;
        EXPECT_EQ(present ? std::optional(readFile(installDir() + "\\ffmpeg.exe")) : std::nullopt,
                  c.installedEncoder);
        EXPECT_EQ(readFile(tmp / "Downloads/ffmpeg.exe"), c.beside);
        endProcessesOf(installed());
        ASSERT_TRUE(eventually([] { return !portAccepts(config::singleInstancePort); }));
    }
}

TEST_F(SelfInstall, ReplacesAnOlderCopyAndKeepsTheEncoderThere) {
    CreateDirectoryW(widen(tmp / "AppData").c_str(), nullptr);
    CreateDirectoryW(widen(installDir()).c_str(), nullptr);
    writeFile(installed(), "an older agent");
    writeFile(installDir() + "\\ffmpeg.exe", "the encoder installed before");

    Child first = start(downloaded());
    EXPECT_EQ(first.wait(), 0u) << out();
    EXPECT_TRUE(readFile(installed()) == agentBytes_) << "the older copy is still there";
    EXPECT_EQ(readFile(installDir() + "\\ffmpeg.exe"), "the encoder installed before");
    expectOnlyTheInstalledCopyRuns();
}

TEST_F(SelfInstall, StartedFromTheInstallDirectoryItRunsWhereItIs) {
    const std::string agent = installedAgent(tmp / "AppData");
    wchar_t shortName[MAX_PATH];
    const DWORD n = GetShortPathNameW(widen(agent).c_str(), shortName, MAX_PATH);
    struct Case {
        const char* name;
        std::string path;
    };
    std::vector<Case> cases = {
        {"directly", agent},
        {"in another letter case", tmp / "APPDATA/corvaneremote/CORVANE-REMOTE.EXE"},
    };
    if (n > 0 && narrow(std::wstring_view(shortName, n)) != agent) {
        cases.push_back({"by its short name", narrow(std::wstring_view(shortName, n))});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Child agentProcess = start(c.path);
        EXPECT_TRUE(eventually([] { return portAccepts(config::singleInstancePort); })) << out();
        EXPECT_TRUE(agentProcess.running());
        EXPECT_EQ(messageStarting(out(), "install"), "") << out();
        EXPECT_EQ(GetFileAttributesW(widen(installed() + ".new").c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(processesOf(installed()).size(), 1u);
        agentProcess.terminate();
        ASSERT_TRUE(eventually([] { return !portAccepts(config::singleInstancePort); }));
    }
}

TEST_F(SelfInstall, WhenInstallingFailsTheAgentRunsInPlace) {
    const std::string temporary = installed() + ".new";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string line;  // the start of the logged message
        std::string logFile;
    };
    const std::vector<Case> cases = {
        // A read-only attribute on a directory does not keep Wine from writing in it, but a
        // directory where the temporary file goes keeps the file from being created.
        {"the temporary file cannot be created",
         [&] { CreateDirectoryW(widen(temporary).c_str(), nullptr); },
         "could not write to the install location, running in place: open " + temporary + ": "},
        {"the installed program's name is taken by a directory",
         [&] {
             CreateDirectoryW(widen(installed()).c_str(), nullptr);
             writeFile(installed() + "\\in-the-way", "");
         },
         "could not finish installing to " + quoted(installed()) + ", running in place: rename " +
             installed() + ": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CreateDirectoryW(widen(tmp / "AppData").c_str(), nullptr);
        CreateDirectoryW(widen(installDir()).c_str(), nullptr);
        c.arrange();
        Child agent = start(downloaded());
        expectRunningInPlace(agent);
        // The port is taken before the install is tried: the line comes once it has failed.
        std::string message;
        EXPECT_TRUE(eventually([&] {
            message = messageStarting(out(), c.line);
            return !message.empty();
        })) << out();
        EXPECT_EQ(messageStarting(out(), "installed to"), "") << out();
        // No temporary file: at most the directory the case put in its place.
        const DWORD left = GetFileAttributesW(widen(temporary).c_str());
        EXPECT_TRUE(left == INVALID_FILE_ATTRIBUTES || (left & FILE_ATTRIBUTE_DIRECTORY) != 0);
        EXPECT_EQ(GetFileAttributesW(widen(installDir() + "\\ffmpeg.exe").c_str()),
                  INVALID_FILE_ATTRIBUTES);
        agent.terminate();
        ASSERT_TRUE(eventually([] { return !portAccepts(config::singleInstancePort); }));
        RemoveDirectoryW(widen(temporary).c_str());
        DeleteFileW(widen(installed() + "\\in-the-way").c_str());
        RemoveDirectoryW(widen(installed()).c_str());
    }
}

TEST_F(SelfInstall, WithoutAppDataItRunsInPlace) {
    ScopedEnv noAppData("AppData", std::nullopt);
    Child agent = start(downloaded());
    expectRunningInPlace(agent);
    // Without an install directory there is no log file: the lines go to standard error.
    EXPECT_EQ(messageStarting(readFile(tmp / "agent.err"), "could not determine"),
              "could not determine an install location, running in place: %AppData% is not "
              "defined")
        << readFile(tmp / "agent.err");
}

// The hand-over of the single-instance port, many times over: every install must end with
// exactly one agent, the installed copy.
TEST_F(SelfInstall, EveryInstallEndsWithOneAgentRunning) {
    constexpr int installs = 50;
    for (int i = 0; i < installs; ++i) {
        SCOPED_TRACE("install " + std::to_string(i + 1));
        // Wine now and then fails a CreateProcessW from this test with "Internal error" (about
        // one run in four of this loop, never the agent's own start so far): one more try.
        const ChildOptions options{tmp / "agent.out", tmp / "agent.err", "", DETACHED_PROCESS};
        std::optional<Child> started;
        try {
            started.emplace(downloaded(), options);
        } catch (const std::runtime_error&) {
            std::this_thread::sleep_for(200ms);
            started.emplace(downloaded(), options);
        }
        Child& first = *started;
        ASSERT_EQ(first.wait(), 0u) << out();
        ASSERT_TRUE(eventually([] { return portAccepts(config::singleInstancePort); })) << out();
        ASSERT_EQ(processesOf(installed()).size(), 1u) << out();
        EXPECT_EQ(messageStarting(out(), "Corvane Remote is already running"), "") << out();
        endProcessesOf(installed());
        ASSERT_TRUE(eventually([] { return !portAccepts(config::singleInstancePort); }));
    }
}

namespace {

// What this test program, started in its recording mode, received.
class RelaunchPrimitive : public ::testing::Test {
protected:
    TempDir tmp;
    ScopedEnv record{"CORVANE_TEST_RECORD", tmp / "record.txt"};
};

}  // namespace

TEST_F(RelaunchPrimitive, PassesTheArgumentsUnchangedAndNoInput) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"none", {}},
        {"plain", {"--one", "two"}},
        {"spaces and quotes", {"two words", R"(say "hi")", R"(C:\dir with space\)", ""}},
        {"backslashes before quotes", {R"(a\\"b)", R"(end\)", R"(\\server\share)"}},
        {"not ASCII", {"caf\xC3\xA9 \xE2\x82\xAC"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteFileW(widen(tmp / "record.txt").c_str());
        ASSERT_TRUE(systemInstallFs().startInstalledCopy(thisProgram(), c.args));
        ASSERT_TRUE(eventually([&] { return !readFile(tmp / "record.txt").empty(); }));
        std::string expected;
        for (const std::string& arg : c.args) {
            expected += "arg:" + arg + "\n";
        }
        expected += "stdin:char\n";
        const std::string got = readFile(tmp / "record.txt");
        EXPECT_EQ(got.substr(0, got.find("stdout:")), expected);
    }
}

TEST_F(RelaunchPrimitive, GivesTheCopyTheCurrentStandardOutputAndError) {
    struct Case {
        const char* name;
        bool file;
        const char* recorded;
    };
    const Case cases[] = {
        {"a file", true, "stdout:disk\nstderr:disk\n"},
        {"none at all", false, "stdout:none\nstderr:none\n"},
    };
    const HANDLE oldOut = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE oldErr = GetStdHandle(STD_ERROR_HANDLE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteFileW(widen(tmp / "record.txt").c_str());
        // Not inheritable: the copy gets it only if the start passes it on itself.
        const UniqueHandle file(c.file ? CreateFileW(widen(tmp / "out.txt").c_str(), GENERIC_WRITE,
                                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)
                                       : nullptr);
        SetStdHandle(STD_OUTPUT_HANDLE, file.get());
        SetStdHandle(STD_ERROR_HANDLE, file.get());
        const Result<void> started = systemInstallFs().startInstalledCopy(thisProgram(), {});
        SetStdHandle(STD_OUTPUT_HANDLE, oldOut);
        SetStdHandle(STD_ERROR_HANDLE, oldErr);
        ASSERT_TRUE(started) << started.error().message();
        ASSERT_TRUE(eventually([&] { return !readFile(tmp / "record.txt").empty(); }));
        const std::string got = readFile(tmp / "record.txt");
        EXPECT_EQ(got.substr(got.find("stdout:")), c.recorded);
    }
}
