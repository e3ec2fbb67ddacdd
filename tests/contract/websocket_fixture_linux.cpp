#include "fixtures.h"
#include "signal_server.h"
#include "websocket_contract.h"

namespace {

// OpenSSL's standard variable names the CA file; the check itself stays on.
class LinuxSetting final : public TransportSetting {
    ScopedEnv trustTestCa_{"SSL_CERT_FILE", SignalServer::caPath()};
    ScopedEnv httpsProxy_{"HTTPS_PROXY", std::nullopt};
    ScopedEnv httpsProxyLower_{"https_proxy", std::nullopt};
    ScopedEnv noProxy_{"NO_PROXY", std::nullopt};
    ScopedEnv noProxyLower_{"no_proxy", std::nullopt};
};

}  // namespace

std::unique_ptr<TransportSetting> newTransportSetting() {
    return std::make_unique<LinuxSetting>();
}

bool answersPingPayloads() {
    return true;
}
