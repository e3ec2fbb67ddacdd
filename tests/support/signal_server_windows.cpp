/*
 * The Winsock form of the loopback control connection. connectTo() starts Winsock on its first
 * call, then hands out an object that owns the socket; sendAll() and receive() work on it until
 * the destructor closes it. The socket is stored as an integer and turned back into a SOCKET at
 * each use, and Winsock failures become exceptions with the system's error text.
 */
#include <winsock2.h>

#include <algorithm>
#include <stdexcept>

#include "signal_server.h"
#include "win32.h"

namespace {

// Winsock for as long as the test program runs.
class Winsock {
public:
    Winsock() {
        WSADATA data;
        started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~Winsock() {
        // WSACleanup() must pair with a WSAStartup() that succeeded.
        if (started_) {
            WSACleanup();
        }
    }
    Winsock(const Winsock&) = delete;
    Winsock& operator=(const Winsock&) = delete;

private:
    bool started_ = false;
};

SOCKET asSocket(std::intptr_t handle) {
    return static_cast<SOCKET>(handle);
}

std::runtime_error socketError(const std::string& what) {
    return std::runtime_error(what + ": " + windowsErrorText(WSAGetLastError()));
}

}  // namespace

ControlSocket ControlSocket::connectTo(std::uint16_t port) {
    // Being a local static, it is set up once, on the first connection, and cleaned up at program
    // exit.
    static Winsock winsock;
    // Not inherited: a child process a test starts must not keep the connection (and with it
    // the test's listener) open after the test has ended it.
    ControlSocket socket(static_cast<std::intptr_t>(
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)));
    if (asSocket(socket.handle_) == INVALID_SOCKET) {
        throw socketError("WSASocketW");
    }
    // Commands are small lines, each waiting for its answer: Nagle would delay every one.
    const BOOL on = TRUE;
    setsockopt(asSocket(socket.handle_), IPPROTO_TCP, TCP_NODELAY,
               reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(asSocket(socket.handle_), reinterpret_cast<sockaddr*>(&address),
                  sizeof address) != 0) {
        throw socketError("cannot reach the signal server at 127.0.0.1:" + std::to_string(port));
    }
    return socket;
}

ControlSocket::~ControlSocket() {
    // INVALID_SOCKET has all its bits set, so a handle_ of -1 compares equal to it.
    if (asSocket(handle_) != INVALID_SOCKET) {
        closesocket(asSocket(handle_));
    }
}

void ControlSocket::sendAll(std::string_view data) {
    while (!data.empty()) {
        // send() takes its length as an int, so large data goes in pieces of at most 1 MiB:
        // 3,000,000 bytes are offered as 1,048,576, again 1,048,576, then 902,848 if each piece is
        // taken whole.
        const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
        const int n = ::send(asSocket(handle_), data.data(), chunk, 0);
        if (n == SOCKET_ERROR) {
            throw socketError("signal server control connection");
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// True when bytes were appended, false when the time ran out. One call makes one recv(), so it may
// bring part of a line or several lines, and the caller has to split them.
bool ControlSocket::receive(std::string& into, std::chrono::milliseconds timeout) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(asSocket(handle_), &readable);
    // Whole seconds and the rest in microseconds: 1500 ms becomes 1 and 500000.
    timeval wait{static_cast<long>(timeout.count() / 1000),
                 static_cast<long>(timeout.count() % 1000 * 1000)};
    // Winsock ignores the first argument, which elsewhere is the highest descriptor plus one.
    const int ready = ::select(0, &readable, nullptr, nullptr, &wait);
    if (ready == SOCKET_ERROR) {
        throw socketError("signal server control connection");
    }
    if (ready == 0) {
        return false;
    }
    char buffer[65536];
    const int n = ::recv(asSocket(handle_), buffer, sizeof buffer, 0);
    if (n == SOCKET_ERROR) {
        throw socketError("the signal server's control connection failed");
    }
    // A closed connection counts as readable too; recv() then gives 0 and sets no error code,
    // hence the message without one.
    if (n == 0) {
        throw std::runtime_error("the signal server ended the control connection");
    }
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
}

std::string nativePath(std::string_view serverPath) {
    return wineDrivePath(serverPath);
}
