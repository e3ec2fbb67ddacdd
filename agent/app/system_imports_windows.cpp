// The functions of winhttp.dll, iphlpapi.dll and dnsapi.dll, which the program and the network
// libraries linked into it call by their plain names. None of the three is a known DLL, so an
// import of them would make Windows look first in the folder the program was started from:
// on a first start a browser's Downloads folder, which holds whatever websites pushed into it.
// Defined here, each name and its import slot (__imp_) take the place of the import library's,
// which the linker then never pulls in; the function itself is looked up in the system
// directory only, on its first call. A function that cannot be found fails the way the real one
// fails, with ERROR_PROC_NOT_FOUND.
//
// Any thread: SystemProc binds once under its own once-flag.
//
// An object of the executable, not of a library: the linker takes an archive's member only for
// a name still undefined when it reaches the archive, and the network libraries come later.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "win32.h"

#include <iphlpapi.h>
#include <netioapi.h>
#include <windns.h>
#include <winhttp.h>

namespace {

template <class Function>
Function bound(const SystemProc& proc) {
    const FARPROC address = proc.address();
    return address == nullptr ? nullptr
                              : reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
}

}  // namespace

// `missing` is what the function returns when it cannot be found. The parameter list is checked
// against the system header's declaration: a different one would not compile as the same C
// function.
#define SYSTEM_IMPORT(dll, Return, name, missing, params, ...)     \
    extern "C" Return WINAPI name params {                         \
        static const SystemProc proc(dll, #name);                  \
        const auto function = bound<Return(WINAPI*) params>(proc); \
        if (function == nullptr) {                                 \
            SetLastError(ERROR_PROC_NOT_FOUND);                    \
            return missing;                                        \
        }                                                          \
        return function(__VA_ARGS__);                              \
    }                                                              \
    extern "C" Return(WINAPI* const __imp_##name) params = &name

// --- WinHTTP: the signalling WebSocket and the system's proxy settings ----------------------

#define WINHTTP(Return, name, missing, params, ...) \
    SYSTEM_IMPORT(L"winhttp.dll", Return, name, missing, params, __VA_ARGS__)

WINHTTP(HINTERNET, WinHttpOpen, nullptr,
        (LPCWSTR agent, DWORD access, LPCWSTR proxy, LPCWSTR bypass, DWORD flags), agent, access,
        proxy, bypass, flags);
WINHTTP(BOOL, WinHttpCloseHandle, FALSE, (HINTERNET handle), handle);
WINHTTP(HINTERNET, WinHttpConnect, nullptr,
        (HINTERNET session, LPCWSTR server, INTERNET_PORT port, DWORD reserved), session, server,
        port, reserved);
WINHTTP(HINTERNET, WinHttpOpenRequest, nullptr,
        (HINTERNET connection, LPCWSTR verb, LPCWSTR object, LPCWSTR version, LPCWSTR referrer,
         LPCWSTR* acceptTypes, DWORD flags),
        connection, verb, object, version, referrer, acceptTypes, flags);
WINHTTP(BOOL, WinHttpSetOption, FALSE,
        (HINTERNET handle, DWORD option, LPVOID buffer, DWORD length), handle, option, buffer,
        length);
WINHTTP(BOOL, WinHttpSetTimeouts, FALSE,
        (HINTERNET handle, int resolve, int connect, int send, int receive), handle, resolve,
        connect, send, receive);
WINHTTP(WINHTTP_STATUS_CALLBACK, WinHttpSetStatusCallback, WINHTTP_INVALID_STATUS_CALLBACK,
        (HINTERNET handle, WINHTTP_STATUS_CALLBACK callback, DWORD flags, DWORD_PTR reserved),
        handle, callback, flags, reserved);
WINHTTP(BOOL, WinHttpSetCredentials, FALSE,
        (HINTERNET request, DWORD target, DWORD scheme, LPCWSTR user, LPCWSTR password,
         LPVOID params),
        request, target, scheme, user, password, params);
WINHTTP(BOOL, WinHttpQueryAuthSchemes, FALSE,
        (HINTERNET request, LPDWORD supported, LPDWORD first, LPDWORD target), request, supported,
        first, target);
WINHTTP(BOOL, WinHttpSendRequest, FALSE,
        (HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID optional,
         DWORD optionalLength, DWORD totalLength, DWORD_PTR context),
        request, headers, headersLength, optional, optionalLength, totalLength, context);
WINHTTP(BOOL, WinHttpReceiveResponse, FALSE, (HINTERNET request, LPVOID reserved), request,
        reserved);
WINHTTP(BOOL, WinHttpQueryHeaders, FALSE,
        (HINTERNET request, DWORD level, LPCWSTR name, LPVOID buffer, LPDWORD length,
         LPDWORD index),
        request, level, name, buffer, length, index);
WINHTTP(HINTERNET, WinHttpWebSocketCompleteUpgrade, nullptr, (HINTERNET request, DWORD_PTR context),
        request, context);
WINHTTP(DWORD, WinHttpWebSocketSend, ERROR_PROC_NOT_FOUND,
        (HINTERNET socket, WINHTTP_WEB_SOCKET_BUFFER_TYPE type, PVOID buffer, DWORD length), socket,
        type, buffer, length);
WINHTTP(DWORD, WinHttpWebSocketReceive, ERROR_PROC_NOT_FOUND,
        (HINTERNET socket, PVOID buffer, DWORD length, DWORD* read,
         WINHTTP_WEB_SOCKET_BUFFER_TYPE* type),
        socket, buffer, length, read, type);
WINHTTP(DWORD, WinHttpWebSocketClose, ERROR_PROC_NOT_FOUND,
        (HINTERNET socket, USHORT status, PVOID reason, DWORD length), socket, status, reason,
        length);
WINHTTP(DWORD, WinHttpWebSocketQueryCloseStatus, ERROR_PROC_NOT_FOUND,
        (HINTERNET socket, USHORT* status, PVOID reason, DWORD length, DWORD* consumed), socket,
        status, reason, length, consumed);
WINHTTP(BOOL, WinHttpGetIEProxyConfigForCurrentUser, FALSE,
        (WINHTTP_CURRENT_USER_IE_PROXY_CONFIG * config), config);
WINHTTP(BOOL, WinHttpGetProxyForUrl, FALSE,
        (HINTERNET session, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS* options,
         WINHTTP_PROXY_INFO* info),
        session, url, options, info);

// --- IP Helper and DnsApi: the network libraries' interface, route and DNS look-ups ---------

#define IPHLPAPI(Return, name, missing, params, ...) \
    SYSTEM_IMPORT(L"iphlpapi.dll", Return, name, missing, params, __VA_ARGS__)

IPHLPAPI(ULONG, GetAdaptersAddresses, ERROR_PROC_NOT_FOUND,
         (ULONG family, ULONG flags, PVOID reserved, PIP_ADAPTER_ADDRESSES addresses, PULONG size),
         family, flags, reserved, addresses, size);
IPHLPAPI(DWORD, GetBestInterfaceEx, ERROR_PROC_NOT_FOUND,
         (struct sockaddr * destination, PDWORD index), destination, index);
IPHLPAPI(NETIO_STATUS, GetIpForwardTable2, ERROR_PROC_NOT_FOUND,
         (ADDRESS_FAMILY family, PMIB_IPFORWARD_TABLE2* table), family, table);
IPHLPAPI(NETIO_STATUS, NotifyRouteChange2, ERROR_PROC_NOT_FOUND,
         (ADDRESS_FAMILY family, PIPFORWARD_CHANGE_CALLBACK callback, PVOID context,
          BOOLEAN initial, HANDLE* handle),
         family, callback, context, initial, handle);
IPHLPAPI(NETIO_STATUS, CancelMibChangeNotify2, ERROR_PROC_NOT_FOUND, (HANDLE handle), handle);
// No such interface, which is what 0 means.
IPHLPAPI(NET_IFINDEX, if_nametoindex, 0, (PCSTR name), name);

#define DNSAPI(Return, name, missing, params, ...) \
    SYSTEM_IMPORT(L"dnsapi.dll", Return, name, missing, params, __VA_ARGS__)

DNSAPI(DNS_STATUS, DnsQuery_A, ERROR_PROC_NOT_FOUND,
       (PCSTR name, WORD type, DWORD options, PIP4_ARRAY servers, PDNS_RECORD* results,
        PVOID* reserved),
       name, type, options, servers, results, reserved);

// Only ever given what DnsQuery_A returned, so it cannot be missing when it has work to do.
extern "C" VOID WINAPI DnsFree(PVOID data, DNS_FREE_TYPE type) {
    static const SystemProc proc(L"dnsapi.dll", "DnsFree");
    if (const auto function = bound<VOID(WINAPI*)(PVOID, DNS_FREE_TYPE)>(proc)) {
        function(data, type);
    }
}
extern "C" VOID(WINAPI* const __imp_DnsFree)(PVOID, DNS_FREE_TYPE) = &DnsFree;
