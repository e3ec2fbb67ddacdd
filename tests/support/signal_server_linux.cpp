/*
 * Keeps a TCP connection to a server on this machine's loopback address: connectTo() opens it,
 * sendAll() writes whole commands, receive() appends whatever bytes have come in, and the
 * destructor closes the descriptor. Failures surface as std::runtime_error carrying the errno
 * text, while a wait that brings nothing is an ordinary false.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "posix.h"
#include "signal_server.h"

ControlSocket ControlSocket::connectTo(std::uint16_t port) {
    // The descriptor is owned from the start, so the throws below close it on their way out.
    ControlSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.handle_ < 0) {
        throw std::runtime_error("socket: " + errnoText(errno));
    }
    const int fd = static_cast<int>(socket.handle_);
    // Commands are small lines, each waiting for its answer: Nagle would delay every one.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Network byte order: port 8080 (0x1F90) must go out as the bytes 1F 90.
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot reach the signal server at 127.0.0.1:" +
                                 std::to_string(port) + ": " + errnoText(errno));
    }
    return socket;
}

ControlSocket::~ControlSocket() {
    if (handle_ != none) {
        ::close(static_cast<int>(handle_));
    }
}

void ControlSocket::sendAll(std::string_view data) {
    while (!data.empty()) {
        // Without MSG_NOSIGNAL, writing after the server has gone would raise SIGPIPE and end the
        // process instead of returning EPIPE.
        const ssize_t n = ::send(static_cast<int>(handle_), data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw std::runtime_error("signal server control connection: " + errnoText(errno));
        }
        // send() may take part of the data: if it takes 4 bytes of 10, the loop goes round with
        // the other 6.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool ControlSocket::receive(std::string& into, std::chrono::milliseconds timeout) {
    pollfd entry{static_cast<int>(handle_), POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    if (ready < 0 && errno == EINTR) {
        return false;  // the caller waits again for what is left of its time
    }
    if (ready < 0) {
        throw std::runtime_error("signal server control connection: " + errnoText(errno));
    }
    if (ready == 0) {
        return false;
    }
    char buffer[65536];
    // poll() also reports a hangup or an error, though just POLLIN was asked for; recv() then
    // tells them apart.
    const ssize_t n = ::recv(static_cast<int>(handle_), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) {
        return false;
    }
    if (n <= 0) {
        throw std::runtime_error("the signal server ended the control connection" +
                                 (n < 0 ? ": " + errnoText(errno) : std::string()));
    }
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
}

std::string nativePath(std::string_view serverPath) {
    return std::string(serverPath);
}
