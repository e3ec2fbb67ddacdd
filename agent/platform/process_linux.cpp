#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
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
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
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

namespace {

// A pipe end the agent keeps; at 3 or above, so that a child's dup2 onto 0, 1 or 2 never meets
// it. `large` for the frames and the encoded stream.
Result<std::pair<UniqueFd, UniqueFd>> makePipe(bool large) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return fail(textf("pipe: %s", errnoText(errno)));
    }
    UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
    for (UniqueFd& end : ends) {
        if (end.get() < 3) {
            const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
            if (moved < 0) {
                return fail(textf("pipe: %s", errnoText(errno)));
            }
            end = UniqueFd(moved);
        }
    }
    // A frame is megabytes: a larger pipe means fewer wake-ups per frame. Best effort.
    if (large) {
        ::fcntl(ends[1].get(), F_SETPIPE_SZ, 1 << 20);
    }
    return std::pair(std::move(ends[0]), std::move(ends[1]));
}

// Everything the forked child needs, prepared before the fork: after it, the child may only
// make async-signal-safe calls.
struct SpawnPlan {
    const char* path;
    char* const* argv;
    int input;   // becomes the child's standard input
    int output;  // becomes its standard output
    int errors;  // becomes its standard error
};

[[noreturn]] void execChild(const SpawnPlan& plan, pid_t parent, int report) {
    // Checked after setting the signal: a parent that ended just before would not send it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
        ::_exit(127);
    }
    int err = 0;
    if (::dup2(plan.input, STDIN_FILENO) < 0 || ::dup2(plan.output, STDOUT_FILENO) < 0 ||
        ::dup2(plan.errors, STDERR_FILENO) < 0) {
        err = errno;
    } else {
        // Only the three streams: libraries make descriptors without close-on-exec (Asio's
        // sockets), and the encoder has no business with the signalling socket.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        // The agent blocks its ending signals and ignores SIGPIPE; the encoder must not inherit
        // either.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) {
            ::sigaction(sig, &defaults, nullptr);
        }
        ::execve(plan.path, plan.argv, environ);
        err = errno;
    }
    ssize_t ignored = ::write(report, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

// Forks every piped child on one thread that lives as long as the agent: the parent-death
// signal follows the thread that forked, not the process, and the thread that starts an
// encoder (a consent thread) ends long before the encoder should.
//
// Threads: spawn() from any thread; the spawner thread forks. mu_ guards queue_ and each
// queued job's result.
class Spawner {
public:
    static Spawner& instance() {
        static Spawner spawner;
        return spawner;
    }

    Result<pid_t> spawn(const SpawnPlan& plan) {
        Job job{&plan, std::nullopt};
        std::unique_lock lock(mu_);
        queue_.push_back(&job);
        cv_.notify_all();
        cv_.wait(lock, [&] { return job.result.has_value(); });
        return std::move(*job.result);
    }

private:
    struct Job {
        const SpawnPlan* plan;
        std::optional<Result<pid_t>> result;
    };

    Spawner() : thread_([this](std::stop_token stop) { run(stop); }) {}

    void run(std::stop_token stop) {
        std::unique_lock lock(mu_);
        while (cv_.wait(lock, stop, [&] { return !queue_.empty(); })) {
            Job* job = queue_.front();
            queue_.pop_front();
            job->result = forkExec(*job->plan);
            cv_.notify_all();
        }
    }

    static Result<pid_t> forkExec(const SpawnPlan& plan) {
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) {
            return fail(textf("start %s: %s", std::string_view(plan.path), errnoText(errno)));
        }
        UniqueFd reportRead(report[0]);
        UniqueFd reportWrite(report[1]);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            execChild(plan, parent, reportWrite.get());
        }
        if (pid < 0) {
            return fail(textf("start %s: %s", std::string_view(plan.path), errnoText(errno)));
        }
        reportWrite.reset();
        // The report pipe closes on a successful exec; otherwise it carries the exec's errno.
        int err = 0;
        ssize_t n;
        do {
            n = ::read(reportRead.get(), &err, sizeof err);
        } while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(sizeof err)) {
            ::waitpid(pid, nullptr, 0);
            return fail(textf("start %s: %s", std::string_view(plan.path), errnoText(err)));
        }
        return pid;
    }

    std::mutex mu_;
    std::condition_variable_any cv_;
    std::deque<Job*> queue_;
    std::jthread thread_;  // last: ends before the queue goes
};

// mu_ guards tail_ and status_, which errorTail and exitStatus read from any thread; the rest
// belongs to the threads the seam names, and errors_ to the drain thread once it runs.
class LinuxPipedChild final : public PipedChild {
public:
    LinuxPipedChild(std::pair<UniqueFd, UniqueFd> input, std::pair<UniqueFd, UniqueFd> output,
                    std::pair<UniqueFd, UniqueFd> errors, UniqueFd stopDrain)
        : childInput_(std::move(input.first)),
          input_(std::move(input.second)),
          output_(std::move(output.first)),
          childOutput_(std::move(output.second)),
          errors_(std::move(errors.first)),
          childErrors_(std::move(errors.second)),
          stopDrain_(std::move(stopDrain)) {}

    ~LinuxPipedChild() override {
        input_.reset();
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        endDrain();
    }

    Result<void> start(const Command& command) override {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(command.program.c_str()));
        for (const std::string& arg : command.args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        const SpawnPlan plan{command.program.c_str(), argv.data(), childInput_.get(),
                             childOutput_.get(), childErrors_.get()};
        Result<pid_t> pid = Spawner::instance().spawn(plan);
        // The child holds its own copies now; ours would keep its output open for ever.
        childInput_.reset();
        childOutput_.reset();
        childErrors_.reset();
        if (!pid) {
            return std::unexpected(pid.error());
        }
        pid_ = *pid;
        drain_ = std::thread([this] { drainErrors(); });
        return {};
    }

    bool writeInput(std::span<const std::uint8_t> bytes) override {
        // A write to a pipe without a reader raises SIGPIPE, which would end a process that
        // has not chosen to ignore it: blocked here, and a signal this write raised is taken
        // back before the mask is restored.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
        sigset_t previous;
        pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
        const bool written =
            writeAll(input_.get(),
                     std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        const int err = errno;
        if (!written && err == EPIPE && !alreadyPending) {
            const timespec zero{};
            while (sigtimedwait(&pipeSignal, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return written;
    }

    void closeInput() override { input_.reset(); }

    ReadResult readOutput(std::span<std::uint8_t> into) override {
        for (;;) {
            const ssize_t n = ::read(output_.get(), into.data(), into.size());
            if (n > 0) {
                return {.bytes = static_cast<std::size_t>(n)};
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return {.ended = true};
        }
    }

    void kill() override {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
        }
    }

    bool wait(std::chrono::nanoseconds timeout) override {
        if (pid_ <= 0 || reaped_) {
            return reaped_;
        }
        const auto deadline = std::chrono::steady_clock::now() +
                              std::min<std::chrono::nanoseconds>(timeout, std::chrono::hours(24));
        for (auto pause = std::chrono::milliseconds(1);;
             pause = std::min(pause * 2, std::chrono::milliseconds(20))) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || (r < 0 && errno != EINTR)) {
                reaped_ = true;
                if (r == pid_) {
                    std::lock_guard lock(mu_);
                    status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
                }
                endDrain();
                return true;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(pause, deadline - now));
        }
    }

    std::optional<int> exitStatus() override {
        std::lock_guard lock(mu_);
        return status_;
    }

    std::string errorTail() override {
        std::lock_guard lock(mu_);
        return tail_;
    }

private:
    // The drain thread: reads the child's standard error as fast as it comes, so that a child
    // never stops on a full pipe (it would stop reading its frames too, and the agent's write
    // of the next frame would wait for ever), until the pipe ends or the owner says the child
    // has ended. That may come first: a process the child started can hold the pipe open.
    void drainErrors() {
        pollfd fds[2] = {{errors_.get(), POLLIN, 0}, {stopDrain_.get(), POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (fds[0].revents != 0 && !readErrors(1 << 20)) {
                return;
            }
            if (fds[1].revents != 0) {
                // What the child wrote before it ended is in the pipe by now. The bound is for
                // a process it left behind that goes on writing.
                readErrors(1 << 20);
                return;
            }
        }
    }

    // Reads what the pipe holds now, up to `limit` bytes (a writer that never pauses must not
    // keep the thread from seeing the stop); false at its end or on a failure.
    bool readErrors(std::size_t limit) {
        char buffer[65536];
        for (std::size_t taken = 0; taken < limit;) {
            const ssize_t n = ::read(errors_.get(), buffer, sizeof buffer);
            if (n > 0) {
                taken += static_cast<std::size_t>(n);
                std::lock_guard lock(mu_);
                keepTail(tail_, std::string_view(buffer, static_cast<std::size_t>(n)));
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return n < 0 && errno == EAGAIN;
        }
        return true;
    }

    // Returns once the drain thread has ended.
    void endDrain() {
        if (drain_.joinable()) {
            const std::uint64_t one = 1;
            ssize_t ignored = ::write(stopDrain_.get(), &one, sizeof one);
            (void)ignored;
            drain_.join();
        }
    }

    UniqueFd childInput_;   // the child's standard input until start()
    UniqueFd input_;        // the agent's end of it
    UniqueFd output_;       // the agent's end of the child's standard output
    UniqueFd childOutput_;  // the child's standard output until start()
    UniqueFd errors_;       // the agent's end of the child's standard error, non-blocking
    UniqueFd childErrors_;  // the child's standard error until start()
    UniqueFd stopDrain_;    // an eventfd: the drain thread reads what is left, then ends
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::mutex mu_;
    std::string tail_;
    std::optional<int> status_;
    std::thread drain_;
};

}  // namespace

Result<std::unique_ptr<PipedChild>> newPipedChild() {
    auto input = makePipe(true);
    if (!input) {
        return std::unexpected(input.error());
    }
    auto output = makePipe(true);
    if (!output) {
        return std::unexpected(output.error());
    }
    auto errors = makePipe(false);
    if (!errors) {
        return std::unexpected(errors.error());
    }
    // The drain thread must never wait in a read: it ends when told, even while a process the
    // child started keeps the pipe open.
    if (::fcntl(errors->first.get(), F_SETFL, O_NONBLOCK) != 0) {
        return fail(textf("pipe: %s", errnoText(errno)));
    }
    UniqueFd stopDrain(::eventfd(0, EFD_CLOEXEC));
    if (!stopDrain) {
        return fail(textf("eventfd: %s", errnoText(errno)));
    }
    return std::make_unique<LinuxPipedChild>(std::move(*input), std::move(*output),
                                             std::move(*errors), std::move(stopDrain));
}

SearchFacts searchFacts() {
    std::optional<std::string> executable;
    char buffer[PATH_MAX];
    if (const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
        n > 0 && n < static_cast<ssize_t>(sizeof buffer)) {
        executable = std::string(buffer, static_cast<std::size_t>(n));
    }
    return {
        .rules = SearchRules::posix,
        .executable = std::move(executable),
        .path = getEnv("PATH").value_or(""),
        .pathExt = "",
        .exists =
            [](const std::string& path) {
                struct stat st {};
                return ::stat(path.c_str(), &st) == 0;
            },
        .isProgram = isExecutableFile,
    };
}
