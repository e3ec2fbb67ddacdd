#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "format.h"
#include "instance.h"
#include "posix.h"

namespace {

Result<bool> inUseOr(const char* call, int err) {
    if (err == EADDRINUSE) {
        return false;
    }
    return fail(textf("%s: %s", std::string_view(call), errnoText(err)));
}

}  // namespace

void closeListener(std::intptr_t socket) {
    ::close(static_cast<int>(socket));
}

Result<bool> takeInstancePort(SingleInstanceListener& listener, std::uint16_t port) {
    // No SO_REUSEADDR: the whole point is that a second bind fails.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return inUseOr("socket", errno);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return inUseOr("bind", errno);
    }
    // Two sockets that both allow address reuse may both bind; only one can listen.
    if (::listen(fd.get(), SOMAXCONN) != 0) {
        return inUseOr("listen", errno);
    }
    listener.reset(fd.release());
    return true;
}
