#include "posix.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "format.h"

void closeFd(int fd) {
    ::close(fd);
}

std::string errnoText(int err) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    std::string text = ::strerror_r(err, buffer, sizeof buffer);
    if (!text.empty()) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

Error pathError(const char* op, const std::string& path, int err) {
    return Error(textf("%s %s: %s", std::string_view(op), path, errnoText(err)));
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}
