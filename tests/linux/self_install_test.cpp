// The real agent started from a download folder: it installs itself under $XDG_DATA_HOME and
// becomes the installed copy, in the same process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "config.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> commandLineOf(pid_t pid) {
    const std::string text = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
        args.push_back(text.substr(start, end - start));
    }
    return args;
}

std::string programOf(pid_t pid) {
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string();
}

bool sameFile(const std::string& a, const std::string& b) {
    return fs::file_size(a) == fs::file_size(b) && readFile(a) == readFile(b);
}

class SelfInstall : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(portAccepts(config::singleInstancePort))
            << "127.0.0.1:" << config::singleInstancePort << " is already taken";
        fs::create_directories(tmp / "Downloads");
        // A hard link: the download is a file of its own name without copying the whole program.
        fs::create_hard_link(AGENT_EXE, downloaded());
        writeFile(tmp / "Downloads/ffmpeg", "the encoder beside the download", 0755);
    }

    ChildOptions options(std::vector<std::string> args = {}) const {
        return {{"HOME=" + tmp.path(), "XDG_DATA_HOME=" + (tmp / "data"), "PATH=/usr/bin:/bin"},
                tmp / "agent.out",
                tmp / "agent.err",
                false,
                std::move(args)};
    }
    std::string installDir() const { return tmp / "data/CorvaneRemote"; }
    std::string installed() const { return installDir() + "/Corvane-Remote"; }
    std::string downloaded() const { return tmp / "Downloads/Corvane-Remote"; }
    std::string out() const { return readFile(tmp / "agent.out"); }

    // Ends the agent the way a user's logout would, and checks that it ends cleanly.
    void stop(Child& agent) {
        kill(agent.pid(), SIGTERM);
        EXPECT_EQ(agent.wait(), 0);
        EXPECT_TRUE(eventually([] { return !portAccepts(config::singleInstancePort); }));
    }

    TempDir tmp;
};

}  // namespace

TEST_F(SelfInstall, FromADownloadFolderBecomesTheInstalledCopy) {
    const std::vector<std::string> args = {"--flag", "two words", R"(a "quoted" \ arg)", ""};
    Child agent(downloaded(), options(args));
    // The port is taken before the install, and again by the installed copy.
    ASSERT_TRUE(eventually([&] { return programOf(agent.pid()) == installed(); })) << out();
    ASSERT_TRUE(eventually([] { return portAccepts(config::singleInstancePort); })) << out();

    EXPECT_EQ(messageStarting(out(), "installed to"),
              "installed to " + installed() + " - relaunching from there");
    EXPECT_EQ(programOf(agent.pid()), installed());
    std::vector<std::string> expected{installed()};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(commandLineOf(agent.pid()), expected);
    EXPECT_TRUE(sameFile(installed(), AGENT_EXE));
    EXPECT_EQ(fileMode(installed()) & 0700, 0700u);
    EXPECT_EQ(readFile(installDir() + "/ffmpeg"), "the encoder beside the download");
    EXPECT_FALSE(fs::exists(installed() + ".new"));
    EXPECT_FALSE(fs::exists(installDir() + "/ffmpeg.new"));
    stop(agent);
}

TEST_F(SelfInstall, ReplacesAnOlderCopyAndKeepsTheEncoderThere) {
    fs::create_directories(installDir());
    writeFile(installed(), "an older agent", 0755);
    writeFile(installDir() + "/ffmpeg", "the encoder installed before", 0755);

    Child agent(downloaded(), options());
    ASSERT_TRUE(eventually([&] { return programOf(agent.pid()) == installed(); })) << out();
    ASSERT_TRUE(eventually([] { return portAccepts(config::singleInstancePort); })) << out();
    EXPECT_TRUE(sameFile(installed(), AGENT_EXE));
    EXPECT_EQ(readFile(installDir() + "/ffmpeg"), "the encoder installed before");
    stop(agent);
}

TEST_F(SelfInstall, AnAgentThatIsInstalledRunsWhereItIs) {
    struct Case {
        const char* name;
        std::function<std::string()> arrange;  // gives the program to start
    };
    const std::vector<Case> cases = {
        {"started from the install directory",
         [&] {
             fs::create_directories(installDir());
             fs::create_hard_link(AGENT_EXE, installed());
             return installed();
         }},
        {"the installed file is a link to the program started",
         [&] {
             linkInstalledAgent(tmp / "data", downloaded());
             return downloaded();
         }},
        {"started through a link to the installed file",
         [&] {
             fs::create_directories(installDir());
             fs::create_hard_link(AGENT_EXE, installed());
             fs::create_symlink(installed(), tmp / "Downloads/corvane");
             return tmp / "Downloads/corvane";
         }},
        {"the data directory is reached through a link",
         [&] {
             fs::create_directories(tmp / "elsewhere/CorvaneRemote");
             fs::create_hard_link(AGENT_EXE, tmp / "elsewhere/CorvaneRemote/Corvane-Remote");
             fs::create_directory_symlink(tmp / "elsewhere", tmp / "data");
             return tmp / "elsewhere/CorvaneRemote/Corvane-Remote";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp / "data");
        fs::remove_all(tmp / "elsewhere");
        fs::remove(tmp / "Downloads/corvane");
        const std::string program = c.arrange();
        const std::string runs = fs::canonical(program).string();
        Child agent(program, options());
        ASSERT_TRUE(eventually([] { return portAccepts(config::singleInstancePort); })) << out();
        EXPECT_EQ(programOf(agent.pid()), runs);
        EXPECT_EQ(messageStarting(out(), "install"), "") << out();
        EXPECT_FALSE(fs::exists(tmp / "elsewhere/CorvaneRemote/Corvane-Remote.new"));
        EXPECT_FALSE(fs::exists(installed() + ".new"));
        stop(agent);
    }
}

TEST_F(SelfInstall, WhenInstallingFailsTheAgentRunsInPlace) {
    const std::string temporary = installed() + ".new";
    struct Case {
        const char* name;
        std::function<void(ChildOptions&)> arrange;
        std::string line;
        bool toStandardError;  // no log file: the line goes there
    };
    const std::vector<Case> cases = {
        {"no install location",
         [&](ChildOptions& o) {
             o.env = {"XDG_DATA_HOME=relative", "PATH=/usr/bin:/bin"};
         },
         "could not determine an install location, running in place: $HOME is not defined", true},
        // Root writes in any directory whatever its mode; a directory in the temporary file's
        // place keeps it from being created all the same.
        {"the temporary file cannot be created",
         [&](ChildOptions&) { fs::create_directories(temporary); },
         "could not write to the install location, running in place: open " + temporary +
             ": is a directory",
         false},
        {"the installed program's name is taken by a directory",
         [&](ChildOptions&) { fs::create_directories(installed() + "/in-the-way"); },
         "could not finish installing to \"" + installed() + "\", running in place: rename " +
             installed() + ": is a directory",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp / "data");
        ChildOptions o = options();
        c.arrange(o);
        Child agent(downloaded(), o);
        const std::string file = tmp / (c.toStandardError ? "agent.err" : "agent.out");
        const std::string prefix = c.line.substr(0, c.line.find(','));
        ASSERT_TRUE(eventually([&] { return messageStarting(readFile(file), prefix) != ""; }))
            << readFile(file);
        EXPECT_EQ(messageStarting(readFile(file), prefix), c.line);
        EXPECT_TRUE(portAccepts(config::singleInstancePort));
        EXPECT_EQ(programOf(agent.pid()), fs::canonical(downloaded()).string());
        EXPECT_FALSE(fs::is_regular_file(temporary));
        EXPECT_FALSE(fs::exists(installDir() + "/ffmpeg"));
        stop(agent);
    }
}
