// The proxy variables of the environment, as a user (or a script) may have set them: the
// fuzz input's lines are HTTPS_PROXY, NO_PROXY and the host dialled. A proxy's user name and
// password never reach an error message, which the log repeats on every redial.
#include <optional>
#include <string>

#include "fuzz.h"
#include "proxy.h"

namespace {

std::string_view nextLine(std::string_view& text) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzzText(data, size);
    const std::string proxy(nextLine(text));
    const std::string exceptions(nextLine(text));
    const std::string host(nextLine(text));
    const std::uint16_t port =
        text.size() >= 2 ? std::uint16_t(std::uint8_t(text[0]) << 8 | std::uint8_t(text[1])) : 443;
    const EnvLookup env = [&](const char* name) -> std::optional<std::string> {
        const std::string_view wanted = name;
        if (wanted == "HTTPS_PROXY") {
            return proxy;
        }
        if (wanted == "NO_PROXY") {
            return exceptions;
        }
        return std::nullopt;
    };
    const auto choice = chooseProxy(host, port, env);
    if (choice) {
        if (choice->kind != ProxyChoice::Kind::direct) {
            FUZZ_CHECK(!choice->host.empty() && choice->port != 0);
        }
        return 0;
    }
    // Only a scheme is ever quoted, and only one that cannot hold user info: nothing of a
    // user name or password may reach the log.
    const std::string& message = choice.error().message();
    if (const std::size_t open = message.find('"'); open != std::string::npos) {
        FUZZ_CHECK(message.find_first_of(":@", open) == std::string::npos);
    }
    return 0;
}
