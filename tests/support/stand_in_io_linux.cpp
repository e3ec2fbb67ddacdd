#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "stand_in_io.h"

std::size_t readInput(void* into, std::size_t size) {
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, into, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
}

bool writeOutput(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(STDOUT_FILENO, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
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
    if (S_ISCHR(st.st_mode) && stat("/dev/null", &null) == 0 && null.st_rdev == st.st_rdev) {
        return "null";
    }
    return isatty(which) ? "terminal" : "other";
}

unsigned long processId() {
    return static_cast<unsigned long>(getpid());
}

bool handleIsOpen(unsigned long long handle) {
    return fcntl(static_cast<int>(handle), F_GETFD) != -1;
}
