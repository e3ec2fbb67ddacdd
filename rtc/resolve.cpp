#include "resolve.h"

#include <gio/gio.h>

#include "format.h"
#include "gst.h"

namespace webrtcbin {

namespace {

// Sets `context` as the calling thread's default for as long as it lives.
//
// Threads: made, used and destroyed on the one thread it serves: GLib keeps the default
// context per thread, so the pop must come from the thread that pushed.
class ThreadDefaultContext {
public:
    ThreadDefaultContext() : context_(g_main_context_new()) {
        g_main_context_push_thread_default(context_);
    }
    ~ThreadDefaultContext() {
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    ThreadDefaultContext(const ThreadDefaultContext&) = delete;
    ThreadDefaultContext& operator=(const ThreadDefaultContext&) = delete;
    GMainContext* get() const { return context_; }

private:
    GMainContext* context_;
};

}  // namespace

Result<std::string> resolveHost(const std::string& host, std::chrono::milliseconds limit) {
    if (g_hostname_is_ip_address(host.c_str())) {
        return host;
    }
    ThreadDefaultContext context;
    gst::Owned<GResolver> resolver(g_resolver_get_default());
    gst::Owned<GCancellable> cancel(g_cancellable_new());
    struct Lookup {
        bool done = false;
        GList* addresses = nullptr;
        GError* error = nullptr;
    } lookup;
    g_resolver_lookup_by_name_async(
        resolver.get(), host.c_str(), cancel.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* l = static_cast<Lookup*>(data);
            l->addresses = g_resolver_lookup_by_name_finish(G_RESOLVER(source), result, &l->error);
            l->done = true;
        },
        &lookup);
    GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(
        timer,
        [](gpointer c) {
            g_cancellable_cancel(static_cast<GCancellable*>(c));
            return G_SOURCE_REMOVE;
        },
        cancel.get(), nullptr);
    g_source_attach(timer, context.get());
    while (!lookup.done) {
        g_main_context_iteration(context.get(), TRUE);
    }
    g_source_destroy(timer);
    g_source_unref(timer);
    gst::OwnedError error(lookup.error);
    if (error) {
        return fail(error->code == G_IO_ERROR_CANCELLED ? textf("no answer within %s", limit)
                                                        : std::string(error->message));
    }
    std::string chosen;
    for (GList* item = lookup.addresses; item; item = item->next) {
        auto* address = G_INET_ADDRESS(item->data);
        const bool v4 = g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV4;
        if (chosen.empty() || v4) {
            gst::OwnedString text(g_inet_address_to_string(address));
            chosen = text.get();
            if (v4) {
                break;
            }
        }
    }
    g_resolver_free_addresses(lookup.addresses);
    if (chosen.empty()) {
        return fail("no address");
    }
    return chosen;
}

}  // namespace webrtcbin
