#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "instance.h"

void closeListener(std::intptr_t socket) {
    ::close(static_cast<int>(socket));
}

bool alreadyRunning(SingleInstanceListener& listener, std::uint16_t port) {
    // No SO_REUSEADDR: the whole point is that a second bind fails.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return true;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return true;
    }
    listener.reset(fd);
    return false;
}
