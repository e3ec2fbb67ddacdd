#include <windows.h>

#include "fixtures.h"
#include "signal_server.h"
#include "trusted_ca.h"
#include "websocket_contract.h"

namespace {

// WinHTTP checks certificates against the Windows roots only. Windows knows https_proxy and
// HTTPS_PROXY as one variable.
class WindowsSetting final : public TransportSetting {
public:
    WindowsSetting() { trustCertificateAuthority(SignalServer::caPath()); }

private:
    ScopedEnv httpsProxy_{"HTTPS_PROXY", std::nullopt};
    ScopedEnv noProxy_{"NO_PROXY", std::nullopt};
};

bool underWine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

}  // namespace

std::unique_ptr<TransportSetting> newTransportSetting() {
    return std::make_unique<WindowsSetting>();
}

// Wine 8 answers a ping that carries a payload with an empty pong and then misreads the payload
// as the next frame.
bool answersPingPayloads() {
    return !underWine();
}
