#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "process.h"
#include "support.h"

namespace {

// A program that records its arguments and what it inherited, one item a line.
// The signal masks are read by the script's own process after exec: read while the shell forks,
// they would show the shell's transient blocking instead of what it inherited.
const char* recorderScript = R"(#!/bin/sh
stdin=$(readlink /proc/$$/fd/0)
stdout=$(readlink /proc/$$/fd/1)
out="$(dirname "$0")/record"
{
  for a in "$@"; do echo "arg:$a"; done
  echo "stdin:$stdin"
  echo "stdout:$stdout"
} > "$out.tmp"
mv "$out.tmp" "$out"
exec grep -E '^(SigBlk|SigIgn):' /proc/self/status >> "$out"
)";

// Whether the recorder has written everything (its last line is the ignored-signal mask).
bool recorded(const std::string& path) {
    return readFile(path).find("SigIgn:") != std::string::npos;
}

}  // namespace

TEST(FindProgram, SearchesOnlyAbsoluteEntries) {
    TempDir tmp;
    std::filesystem::create_directories(tmp / "bin");
    std::filesystem::create_directories(tmp / "cwd/rel");
    writeFile(tmp / "bin/tool", "#!/bin/sh\n", 0755);
    writeFile(tmp / "bin/plain", "not executable", 0644);
    writeFile(tmp / "cwd/tool2", "#!/bin/sh\n", 0755);
    writeFile(tmp / "cwd/rel/tool2", "#!/bin/sh\n", 0755);
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(tmp / "cwd");
    {
        ScopedEnv path("PATH", ":.:rel:" + (tmp / "bin"));
        EXPECT_EQ(findProgram("tool").value(), tmp / "bin/tool");
        EXPECT_FALSE(findProgram("tool2")) << "found in the current directory or a relative entry";
        EXPECT_FALSE(findProgram("plain"));
        EXPECT_EQ(findProgram("missing").error().message(),
                  "\"missing\": executable file not found in $PATH");
        EXPECT_EQ(findProgram(tmp / "cwd/tool2").value(), tmp / "cwd/tool2");
    }
    std::filesystem::current_path(cwd);
}

TEST(StartDetached, PassesArgumentsAndNothingElse) {
    TempDir tmp;
    writeFile(tmp / "recorder", recorderScript, 0755);
    ScopedEnv path("PATH", tmp.path() + ":/usr/bin:/bin");
    // As the agent does: ending signals blocked, SIGPIPE ignored.
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    const auto oldPipe = signal(SIGPIPE, SIG_IGN);
    const Result<void> started = startDetached({"recorder", {"one", "with space", ""}});
    signal(SIGPIPE, oldPipe);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(eventually([&] { return recorded(tmp / "record"); }));
    const std::string record = readFile(tmp / "record");
    EXPECT_NE(record.find("arg:one\narg:with space\narg:\nstdin:/dev/null\nstdout:/dev/null\n"),
              std::string::npos)
        << record;
    // The agent blocks its ending signals and ignores SIGPIPE; neither may reach the child.
    const auto mask = [&](const char* field) {
        const std::size_t at = record.find(field);
        return at == std::string::npos ? ~0ull : std::stoull(record.substr(at + 8), nullptr, 16);
    };
    const auto bit = [](int signal) { return 1ull << (signal - 1); };
    EXPECT_EQ(mask("SigBlk:\t"), 0u) << record;
    EXPECT_EQ(mask("SigIgn:\t") & (bit(SIGPIPE) | bit(SIGTERM)), 0u) << record;
}

TEST(OpenWithOS, RunsXdgOpenWithTheTarget) {
    TempDir tmp;
    writeFile(tmp / "xdg-open", recorderScript, 0755);
    const Command command = openWithOSCommand("/home/me/some dir/agent.log");
    EXPECT_EQ(command.program, "xdg-open");
    {
        ScopedEnv path("PATH", tmp.path() + ":/usr/bin:/bin");
        ASSERT_TRUE(startDetached(command));
        ASSERT_TRUE(eventually([&] { return recorded(tmp / "record"); }));
        EXPECT_EQ(readFile(tmp / "record").rfind("arg:/home/me/some dir/agent.log\n", 0), 0u);
    }
    ScopedEnv path("PATH", tmp / "nowhere");
    Result<void> started = startDetached(command);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "\"xdg-open\": executable file not found in $PATH");
}
