#include "proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using Env = std::map<std::string, std::string>;

EnvLookup lookupIn(const Env& env) {
    return [&env](const char* name) -> std::optional<std::string> {
        const auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional(it->second);
    };
}

// "http host=proxy.test port=3128", with " user=... password=..." when either is set.
std::string describe(const ProxyChoice& choice) {
    switch (choice.kind) {
        case ProxyChoice::Kind::direct:
            return "direct";
        case ProxyChoice::Kind::http:
        case ProxyChoice::Kind::socks5: {
            std::string text = choice.kind == ProxyChoice::Kind::http ? "http" : "socks5";
            text += " host=" + choice.host + " port=" + std::to_string(choice.port);
            if (!choice.username.empty() || !choice.password.empty()) {
                text += " user=" + choice.username + " password=" + choice.password;
            }
            return text;
        }
    }
    return "?";
}

}  // namespace

TEST(WebSocketUrl, Parses) {
    struct Case {
        const char* url;
        bool secure;
        const char* host;
        std::uint16_t port;
        const char* target;
    };
    const Case cases[] = {
        {"wss://corvane.example/api/remote-devices/socket", true, "corvane.example", 443,
         "/api/remote-devices/socket"},
        {"ws://localhost:8080", false, "localhost", 8080, "/"},
        {"ws://localhost", false, "localhost", 80, "/"},
        {"WSS://Corvane.EXAMPLE:8443/a?b=c#fragment", true, "corvane.example", 8443, "/a?b=c"},
        {"wss://corvane.example?x=1", true, "corvane.example", 443, "/?x=1"},
        {"wss://[::1]:8443/x", true, "::1", 8443, "/x"},
        {"wss://[::1]/", true, "::1", 443, "/"},
        {"wss://127.0.0.1:/x", true, "127.0.0.1", 443, "/x"},
    };
    for (const Case& c : cases) {
        const auto url = parseWebSocketUrl(c.url);
        ASSERT_TRUE(url) << c.url << ": " << url.error().message();
        EXPECT_EQ(url->secure, c.secure) << c.url;
        EXPECT_EQ(url->host, c.host) << c.url;
        EXPECT_EQ(url->port, c.port) << c.url;
        EXPECT_EQ(url->target, c.target) << c.url;
    }
}

TEST(WebSocketUrl, RejectsWhatCannotBeDialled) {
    const char* const urls[] = {
        "https://corvane.example/",
        "corvane.example/socket",
        "wss://",
        "wss:///path",
        "wss://:443/",
        "wss://corvane.example:0/",
        "wss://corvane.example:65536/",
        "wss://corvane.example:x/",
        "wss://user@corvane.example/",
        "wss://[::1/",
        "wss://[::1]x/",
        "wss://::1/",
        "wss",
        "",
        "ws:/",
    };
    for (const char* url : urls) {
        const auto parsed = parseWebSocketUrl(url);
        ASSERT_FALSE(parsed) << url << " parsed to host " << parsed->host;
        EXPECT_THAT(parsed.error().message(), HasSubstr("websocket url")) << url;
    }
}

TEST(ChooseProxy, ReadsTheProxyVariables) {
    struct Case {
        Env env;
        const char* choice;
    };
    const Case cases[] = {
        {{}, "direct"},
        {{{"HTTP_PROXY", "http://plain.test:3128"}}, "direct"},
        {{{"HTTPS_PROXY", "http://proxy.test:3128"}}, "http host=proxy.test port=3128"},
        {{{"https_proxy", "http://lower.test:3128"}}, "http host=lower.test port=3128"},
        {{{"HTTPS_PROXY", "http://upper.test:1"}, {"https_proxy", "http://lower.test:2"}},
         "http host=upper.test port=1"},
        // An empty variable counts as unset.
        {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower.test:2"}},
         "http host=lower.test port=2"},
        {{{"HTTPS_PROXY", " "}}, "direct"},
        {{{"HTTPS_PROXY", "proxy.test:3128"}}, "http host=proxy.test port=3128"},
        {{{"HTTPS_PROXY", "proxy.test"}}, "http host=proxy.test port=80"},
        {{{"HTTPS_PROXY", "HTTP://proxy.test:8080/"}}, "http host=proxy.test port=8080"},
        {{{"HTTPS_PROXY", "http://[::1]:3128"}}, "http host=::1 port=3128"},
        {{{"HTTPS_PROXY", "socks5://socks.test"}}, "socks5 host=socks.test port=1080"},
        {{{"HTTPS_PROXY", "socks5h://socks.test:9050"}}, "socks5 host=socks.test port=9050"},
        {{{"HTTPS_PROXY", "http://us%40er:p%3Ass%25w@proxy.test:3128"}},
         "http host=proxy.test port=3128 user=us@er password=p:ss%w"},
        // The last '@' ends the user info, the first ':' ends the user name.
        {{{"HTTPS_PROXY", "socks5://me:a:b@c@socks.test"}},
         "socks5 host=socks.test port=1080 user=me password=a:b@c"},
        {{{"HTTPS_PROXY", "http://onlyuser@proxy.test"}},
         "http host=proxy.test port=80 user=onlyuser password="},
        // The exceptions are looked at before the proxy's own setting.
        {{{"HTTPS_PROXY", "ftp://proxy.test"}, {"NO_PROXY", "*"}}, "direct"},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const auto& [name, value] : c.env) {
            label += name + "=" + value + " ";
        }
        const auto choice = chooseProxy("corvane.example", 443, lookupIn(c.env));
        ASSERT_TRUE(choice) << label << choice.error().message();
        EXPECT_EQ(describe(*choice), c.choice) << label;
    }
}

TEST(ChooseProxy, RejectsBadProxySettingsWithoutRepeatingThePassword) {
    struct Case {
        const char* proxy;
        const char* message;
    };
    const Case cases[] = {
        {"ftp://proxy.test", R"(unsupported proxy scheme "ftp")"},
        {"https://proxy.test", R"(unsupported proxy scheme "https")"},
        {"SOCKS4://proxy.test", R"(unsupported proxy scheme "socks4")"},
        // Without a scheme, a "://" in the password is no scheme's end.
        {"user:secr://et@proxy.test:3128", "malformed scheme"},
        {"user@host:secr://et@proxy.test", "malformed scheme"},
        {"http://user:secret@:3128", "has no host"},
        {"http://user:secret@proxy.test:99999", "bad host or port"},
        {"http://user:secret@proxy.test:port", "bad host or port"},
        // A '#' in the password cuts the address before the '@'.
        {"http://user:secr#et@proxy.test:3128", "bad host or port"},
        {"http://user:secr/et@proxy.test:3128", "bad host or port"},
        {"http://user:secret%zz@proxy.test", "bad percent escape"},
        {"http://user:secret%2@proxy.test", "bad percent escape"},
    };
    for (const Case& c : cases) {
        const Env env{{"HTTPS_PROXY", c.proxy}};
        const auto choice = chooseProxy("corvane.example", 443, lookupIn(env));
        ASSERT_FALSE(choice) << c.proxy;
        EXPECT_THAT(choice.error().message(), HasSubstr(c.message)) << c.proxy;
        EXPECT_THAT(choice.error().message(), Not(HasSubstr("secr"))) << c.proxy;
    }
}

TEST(ChooseProxy, NoProxyExceptions) {
    struct Case {
        const char* noProxy;
        const char* host;
        std::uint16_t port;
        bool bypass;
    };
    const Case cases[] = {
        {"*", "anything.test", 443, true},
        {"", "corvane.example", 443, false},
        {"corvane.example", "corvane.example", 443, true},
        {"corvane.example", "a.b.corvane.example", 443, true},
        {"corvane.example", "badcorvane.example", 443, false},
        {"corvane.example", "corvane.example.evil.test", 443, false},
        {"a.corvane.example", "corvane.example", 443, false},
        {".corvane.example", "corvane.example", 443, true},
        {".corvane.example", "a.corvane.example", 443, true},
        {"*.corvane.example", "a.corvane.example", 443, true},
        {"Corvane.EXAMPLE", "corvane.Example", 443, true},
        {"corvane.example.", "a.corvane.example.", 443, true},
        {"corvane.example:8443", "corvane.example", 8443, true},
        {"corvane.example:8443", "corvane.example", 443, false},
        {"other.test, corvane.example ,third.test", "corvane.example", 443, true},
        {" , ,other.test", "corvane.example", 443, false},
        {"localhost", "localhost", 8443, true},
        {"127.0.0.1", "127.0.0.1", 443, true},
        {"127.0.0.1", "127.0.0.10", 443, false},
        {"0.0.1", "10.0.0.1", 443, false},
        {"127.0.0.1:8443", "127.0.0.1", 443, false},
        {"::1", "::1", 443, true},
        {"0:0::1", "::1", 443, true},
        {"[::1]:8443", "::1", 8443, true},
        {"[::1]:8443", "::1", 443, false},
        {"::1", "::2", 443, false},
        {"::ffff:10.0.0.1", "::ffff:a00:1", 443, true},
        {"1", "0.0.0.1", 443, false},
    };
    for (const Case& c : cases) {
        const Env env{{"HTTPS_PROXY", "http://proxy.test:3128"}, {"NO_PROXY", c.noProxy}};
        const auto choice = chooseProxy(c.host, c.port, lookupIn(env));
        ASSERT_TRUE(choice) << c.noProxy;
        EXPECT_EQ(choice->kind == ProxyChoice::Kind::direct, c.bypass)
            << "NO_PROXY=" << c.noProxy << " host " << c.host << ":" << c.port;
    }
}

TEST(ChooseProxy, UpperCaseNoProxyWins) {
    const Env lowerOnly{{"HTTPS_PROXY", "proxy.test"}, {"no_proxy", "corvane.example"}};
    EXPECT_EQ(chooseProxy("corvane.example", 443, lookupIn(lowerOnly))->kind,
              ProxyChoice::Kind::direct);
    const Env both{
        {"HTTPS_PROXY", "proxy.test"}, {"NO_PROXY", "other.test"}, {"no_proxy", "corvane.example"}};
    EXPECT_EQ(chooseProxy("corvane.example", 443, lookupIn(both))->kind, ProxyChoice::Kind::http);
}

// Only an empty origin lets another source of settings be asked: a host NO_PROXY exempts must
// go direct, not to the system's proxy.
TEST(ChooseProxy, NamesWhereTheChoiceCameFrom) {
    struct Case {
        Env env;
        const char* origin;
    };
    const Case cases[] = {
        {{}, ""},
        {{{"HTTPS_PROXY", " "}}, ""},
        {{{"NO_PROXY", "*"}}, ""},
        {{{"HTTPS_PROXY", "proxy.test"}}, "HTTPS_PROXY"},
        {{{"https_proxy", "proxy.test"}}, "https_proxy"},
        {{{"HTTPS_PROXY", "proxy.test"}, {"NO_PROXY", "corvane.example"}}, "NO_PROXY"},
        {{{"HTTPS_PROXY", "proxy.test"}, {"no_proxy", "*"}}, "no_proxy"},
    };
    for (const Case& c : cases) {
        const auto choice = chooseProxy("corvane.example", 443, lookupIn(c.env));
        ASSERT_TRUE(choice);
        EXPECT_EQ(choice->origin, c.origin) << c.origin;
    }
}

TEST(ListedProxy, TakesTheEntryForTheConnectionsScheme) {
    struct Case {
        const char* proxies;
        bool secure;
        const char* choice;
    };
    const Case cases[] = {
        {"", true, "direct"},
        {"proxy.test:3128", true, "http host=proxy.test port=3128"},
        {"proxy.test:3128", false, "http host=proxy.test port=3128"},
        {"proxy.test", true, "http host=proxy.test port=80"},
        {"http://proxy.test:8080/", true, "http host=proxy.test port=8080"},
        {"https://proxy.test:8443", true, "http host=proxy.test port=8443"},
        {"[::1]:3128", true, "http host=::1 port=3128"},
        {"http=plain.test:1;https=secure.test:2", true, "http host=secure.test port=2"},
        {"http=plain.test:1;https=secure.test:2", false, "http host=plain.test port=1"},
        {"HTTPS=secure.test:2", true, "http host=secure.test port=2"},
        // Only an http proxy for a secure connection: it goes direct, as browsers do.
        {"http=plain.test:1", true, "direct"},
        {"ftp=ftp.test:21;socks=socks.test:1080;https=secure.test:2", true,
         "http host=secure.test port=2"},
        // WinHTTP's automatic proxy gives a list of candidates: the first one is taken.
        {"first.test:1; second.test:2", true, "http host=first.test port=1"},
        {" ;; first.test:1", true, "http host=first.test port=1"},
        {"https=", true, "direct"},
    };
    for (const Case& c : cases) {
        const auto choice =
            chooseListedProxy("corvane.example", 443, c.secure, c.proxies, "", "the settings");
        ASSERT_TRUE(choice) << c.proxies << ": " << choice.error().message();
        EXPECT_EQ(describe(*choice), c.choice) << c.proxies << (c.secure ? " (wss)" : " (ws)");
        EXPECT_EQ(choice->origin, "the settings");
    }
}

TEST(ListedProxy, BypassListGoesDirect) {
    struct Case {
        const char* bypass;
        const char* host;
        std::uint16_t port;
        bool direct;
    };
    const Case cases[] = {
        {"", "corvane.example", 443, false},
        {"corvane.example", "corvane.example", 443, true},
        {"CORVANE.example", "corvane.EXAMPLE", 443, true},
        // Unlike NO_PROXY, a name is only itself: subdomains need a wildcard.
        {"corvane.example", "www.corvane.example", 443, false},
        {"*.corvane.example", "www.corvane.example", 443, true},
        {"*.corvane.example", "corvane.example", 443, false},
        {"*corvane.example", "badcorvane.example", 443, true},
        {"10.*", "10.1.2.3", 443, true},
        {"10.*", "110.1.2.3", 443, false},
        {"*", "anything.test", 443, true},
        {"<local>", "intranet", 443, true},
        {"<LOCAL>", "localhost", 443, true},
        {"<local>", "corvane.example", 443, false},
        {"<local>", "::1", 443, false},
        {"other.test;corvane.example", "corvane.example", 443, true},
        {"other.test, corvane.example", "corvane.example", 443, true},
        {"other.test corvane.example", "corvane.example", 443, true},
        {"https://corvane.example", "corvane.example", 443, true},
        {"corvane.example:8443", "corvane.example", 8443, true},
        {"corvane.example:8443", "corvane.example", 443, false},
        {"corvane.example:x", "corvane.example", 443, false},
        {"corvane.example", "corvane.example.", 443, true},
    };
    for (const Case& c : cases) {
        const auto choice =
            chooseListedProxy(c.host, c.port, true, "proxy.test:3128", c.bypass, "the settings");
        ASSERT_TRUE(choice) << c.bypass;
        EXPECT_EQ(choice->kind == ProxyChoice::Kind::direct, c.direct)
            << "bypass " << c.bypass << " host " << c.host << ":" << c.port;
        EXPECT_EQ(choice->origin, "the settings");
    }
}

TEST(ListedProxy, RejectsWhatCannotCarryTheConnection) {
    struct Case {
        const char* proxies;
        const char* says;
    };
    const Case cases[] = {
        {"socks=socks.test:1080", "the settings names only a socks proxy"},
        {"https=proxy.test:0", "the settings names a proxy with a bad host or port"},
        {"https=proxy.test:99999", "bad host or port"},
        {"https=:3128", "bad host or port"},
        {"https=[::1", "bad host or port"},
    };
    for (const Case& c : cases) {
        const auto choice =
            chooseListedProxy("corvane.example", 443, true, c.proxies, "", "the settings");
        ASSERT_FALSE(choice) << c.proxies;
        EXPECT_THAT(choice.error().message(), HasSubstr(c.says));
    }
    // A bypassed host does not care what the proxy list says.
    EXPECT_TRUE(chooseListedProxy("corvane.example", 443, true, "socks=socks.test:1080",
                                  "corvane.example", "the settings"));
}

TEST(TransportText, HostPortAndBase64) {
    EXPECT_EQ(hostPort("corvane.example", 443), "corvane.example:443");
    EXPECT_EQ(hostPort("::1", 8443), "[::1]:8443");
    // RFC 4648's test vectors: every length of the last group, and bytes above 0x7f.
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\x80", "//6A"},
    };
    for (const auto& [bytes, encoded] : vectors) {
        EXPECT_EQ(base64(bytes), encoded) << bytes;
    }
}
