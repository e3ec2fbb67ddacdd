#include "ice_watch.h"

#include <nice/debug.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "gst.h"
#include "ice_checks.h"

namespace webrtcbin {

namespace {

// Threads: watchIceChecks() and the owners' destructors on any thread; the log handler on
// libnice's. mu guards agents.
struct Registry {
    std::mutex mu;
    // By the agent's address as libnice prints it (%p differs between C libraries).
    std::map<std::string, std::weak_ptr<std::atomic<std::int64_t>>, std::less<>> agents;
};

Registry& registry() {
    static Registry* r = new Registry;  // log handlers may run while the process ends
    return *r;
}

void libniceMessage(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
    if (!message) {
        return;
    }
    const std::optional<std::string_view> agent = inboundCheckAgent(message);
    if (!agent) {
        return;  // libnice's other debug lines go nowhere, as they did before
    }
    Registry& r = registry();
    std::shared_ptr<std::atomic<std::int64_t>> last;
    {
        std::lock_guard lock(r.mu);
        const auto found = r.agents.find(*agent);
        if (found == r.agents.end()) {
            return;
        }
        last = found->second.lock();
    }
    if (last) {
        last->store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
    }
}

void installOnce() {
    static const bool installed = [] {
        // Only the debug level, which libnice prints nothing at unless asked; it formats its
        // debug lines from now on, a few per STUN message and state change.
        g_log_set_handler("libnice", G_LOG_LEVEL_DEBUG, &libniceMessage, nullptr);
        nice_debug_enable(FALSE);
        return true;
    }();
    (void)installed;
}

}  // namespace

std::shared_ptr<void> watchIceChecks(GObject* niceAgent,
                                     std::shared_ptr<std::atomic<std::int64_t>> last) {
    if (!niceAgent) {
        return nullptr;
    }
    installOnce();
    gst::OwnedString printed(g_strdup_printf("%p", static_cast<void*>(niceAgent)));
    std::string key(printed.get());
    {
        std::lock_guard lock(registry().mu);
        registry().agents[key] = last;
    }
    return std::shared_ptr<void>(nullptr, [key](void*) {
        std::lock_guard lock(registry().mu);
        registry().agents.erase(key);
    });
}

}  // namespace webrtcbin
