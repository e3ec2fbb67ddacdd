#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "format.h"
#include "paths.h"
#include "posix.h"
#include "process.h"

extern char** environ;

namespace {

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// Owns the spawn attributes and file actions for the length of one start.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Result<std::string> findProgram(std::string_view name) {
    if (name.find('/') != std::string_view::npos) {
        if (isExecutableFile(std::string(name))) {
            return std::string(name);
        }
        return fail(textf("%q: not an executable file", name));
    }
    const std::string list = getEnv("PATH").value_or("");
    for (std::size_t begin = 0; !name.empty() && begin <= list.size();) {
        const std::size_t end = std::min(list.find(':', begin), list.size());
        const std::string_view entry = std::string_view(list).substr(begin, end - begin);
        begin = end + 1;
        if (entry.empty() || entry.front() != '/') {
            continue;  // relative entries, and the empty one that means ".", are never searched
        }
        if (std::string candidate = joinPath(entry, name); isExecutableFile(candidate)) {
            return candidate;
        }
    }
    return fail(textf("%q: executable file not found in $PATH", name));
}

Result<void> startDetached(const Command& command) {
    Result<std::string> path = findProgram(command.program);
    if (!path) {
        return std::unexpected(path.error());
    }
    SpawnSetup setup;
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null",
                                         fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
    // The agent ignores SIGPIPE and blocks its ending signals for sigwait; the child must not
    // inherit either. Its own session keeps a Ctrl+C in the agent's terminal from reaching it.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setflags(&setup.attr,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const std::string& arg : command.args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (const int err =
            ::posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, argv.data(), environ);
        err != 0) {
        return fail(textf("start %s: %s", *path, errnoText(err)));
    }
    // Nobody waits for a detached program, so a thread of its own reaps it when it ends.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return {};
}

Command openWithOSCommand(std::string_view target) {
    return {"xdg-open", {std::string(target)}};
}
