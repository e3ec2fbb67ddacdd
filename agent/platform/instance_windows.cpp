#include <winsock2.h>

#include "format.h"
#include "instance.h"
#include "win32.h"

namespace {

// Started once for the process; its error, if any, is kept for every later call.
int winsockStart() {
    static const int started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return started;
}

// WSAEACCES is not "in use": it is what a port in a range the system excludes (Hyper-V, WSL
// and container tools reserve such ranges) gives, with no agent anywhere.
Result<bool> inUseOr(const char* call, int err) {
    if (err == WSAEADDRINUSE) {
        return false;
    }
    return fail(textf("%s: %s", std::string_view(call), windowsErrorText(static_cast<DWORD>(err))));
}

}  // namespace

void closeListener(std::intptr_t socket) {
    closesocket(static_cast<SOCKET>(socket));
}

Result<bool> takeInstancePort(SingleInstanceListener& listener, std::uint16_t port) {
    if (const int err = winsockStart(); err != 0) {
        return inUseOr("WSAStartup", err);
    }
    // Not inheritable: a child that kept the socket would keep the port after the agent ended.
    // No address-reuse option: the whole point is that a second bind fails.
    SingleInstanceListener s(static_cast<std::intptr_t>(
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)));
    if (!s) {
        return inUseOr("WSASocketW", WSAGetLastError());
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(static_cast<SOCKET>(s.get()), reinterpret_cast<const sockaddr*>(&address),
             sizeof address) != 0) {
        return inUseOr("bind", WSAGetLastError());
    }
    if (listen(static_cast<SOCKET>(s.get()), SOMAXCONN) != 0) {
        return inUseOr("listen", WSAGetLastError());
    }
    listener = std::move(s);
    return true;
}
