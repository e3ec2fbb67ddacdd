#include <winsock2.h>

#include "instance.h"

namespace {

bool winsockReady() {
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

}  // namespace

void closeListener(std::intptr_t socket) {
    closesocket(static_cast<SOCKET>(socket));
}

bool alreadyRunning(SingleInstanceListener& listener, std::uint16_t port) {
    if (!winsockReady()) {
        return true;
    }
    // Not inheritable: a child that kept the socket would keep the port after the agent ended.
    // No address-reuse option: the whole point is that a second bind fails.
    const SOCKET s =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        return true;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(s, SOMAXCONN) != 0) {
        closesocket(s);
        return true;
    }
    listener.reset(static_cast<std::intptr_t>(s));
    return false;
}
