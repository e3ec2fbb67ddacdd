/*
 * Reads and writes the process's standard streams through raw descriptors, tells what they are
 * connected to, and starts a child that shares nothing but standard error. Both writers go through
 * writeAll(), which hides partial and interrupted writes.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "stand_in_io.h"

extern char** environ;

namespace {

bool writeAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A result of 0 counts as failure as well, since repeating it could loop forever.
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::size_t readInput(void* into, std::size_t size) {
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, into, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // An error looks like the end of input to the caller; an interrupted read must not, so it
        // is repeated above.
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
}

bool writeOutput(const void* data, std::size_t size) {
    return writeAll(STDOUT_FILENO, data, size);
}

bool writeErrors(const void* data, std::size_t size) {
    return writeAll(STDERR_FILENO, data, size);
}

std::string streamKind(int which) {
    struct stat st {};
    if (fstat(which, &st) != 0) {
        return "none";
    }
    if (S_ISFIFO(st.st_mode)) {
        return "pipe";
    }
    if (S_ISREG(st.st_mode)) {
        return "file";
    }
    struct stat null {};
    // The null device is known by its device number, whatever path it was opened by. A terminal is
    // a character device too, so this comparison has to tell them apart.
    if (S_ISCHR(st.st_mode) && stat("/dev/null", &null) == 0 && null.st_rdev == st.st_rdev) {
        return "null";
    }
    return isatty(which) ? "terminal" : "other";
}

unsigned long processId() {
    return static_cast<unsigned long>(getpid());
}

bool handleIsOpen(unsigned long long handle) {
    // F_GETFD changes nothing and fails when the descriptor is not open.
    return fcntl(static_cast<int>(handle), F_GETFD) != -1;
}

unsigned long startSharingErrors(const std::string& program, const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Closes descriptors from 3 upwards in the child; 2 has no action of its own and so stays this
    // process's standard error.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // The pointers borrow from program and args, which outlive the call.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int err = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn() returns the error number itself rather than setting errno.
    return err == 0 ? static_cast<unsigned long>(pid) : 0;
}
