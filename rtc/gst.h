// Owners of GLib and GStreamer references, signal connections whose handlers cannot outlive
// what they point to, the wait for a webrtcbin promise, and the count of live pipelines.
#pragma once

#include <gio/gio.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "error.h"

namespace gst {

// Registers the plugins compiled into the program, if any; once, after gst_init.
void registerBuiltInPlugins();

// Deleters with names of their own: some of GStreamer's unref functions are static inline,
// and a type built on one of those would give everything that uses it internal linkage.
struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct StringFree {
    void operator()(gchar* p) const { g_free(p); }
};
struct ErrorFree {
    void operator()(GError* p) const { g_error_free(p); }
};
struct CapsUnref {
    void operator()(GstCaps* p) const { gst_caps_unref(p); }
};
struct PromiseUnref {
    void operator()(GstPromise* p) const { gst_promise_unref(p); }
};
struct StructureFree {
    void operator()(GstStructure* p) const { gst_structure_free(p); }
};
struct SdpFree {
    void operator()(GstSDPMessage* p) const { gst_sdp_message_free(p); }
};
struct DescriptionFree {
    void operator()(GstWebRTCSessionDescription* p) const {
        gst_webrtc_session_description_free(p);
    }
};

// GObjects, GstObjects among them.
template <class T>
using Owned = std::unique_ptr<T, ObjectUnref>;
using OwnedString = std::unique_ptr<gchar, StringFree>;
using OwnedError = std::unique_ptr<GError, ErrorFree>;
using OwnedCaps = std::unique_ptr<GstCaps, CapsUnref>;
using OwnedPromise = std::unique_ptr<GstPromise, PromiseUnref>;
using OwnedStructure = std::unique_ptr<GstStructure, StructureFree>;
using OwnedSdp = std::unique_ptr<GstSDPMessage, SdpFree>;
using OwnedDescription = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;

// Takes a new reference to `object`.
template <class T>
Owned<T> ref(T* object) {
    return Owned<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

// One handler on one instance; disconnects it on destruction. The handler's data is freed by
// GLib once no emission uses it any more, so a handler that is running while the connection is
// dropped still finds its data.
class SignalConnection {
public:
    SignalConnection() = default;
    SignalConnection(gpointer instance, gulong id) : instance_(ref(G_OBJECT(instance))), id_(id) {}
    SignalConnection(SignalConnection&& other) noexcept
        : instance_(std::move(other.instance_)), id_(std::exchange(other.id_, 0)) {}
    SignalConnection& operator=(SignalConnection&& other) noexcept {
        if (this != &other) {
            disconnect();
            instance_ = std::move(other.instance_);
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    ~SignalConnection() { disconnect(); }

    void disconnect() {
        if (instance_ && id_ != 0) {
            g_signal_handler_disconnect(instance_.get(), id_);
        }
        id_ = 0;
        instance_.reset();
    }

private:
    Owned<GObject> instance_;
    gulong id_ = 0;
};

// Connects `callback`, whose last parameter receives a std::weak_ptr<T>* to `target`.
template <class T>
SignalConnection connectWeak(gpointer instance, const char* signal, GCallback callback,
                             std::weak_ptr<T> target) {
    auto* data = new std::weak_ptr<T>(std::move(target));
    const gulong id = g_signal_connect_data(
        instance, signal, callback, data,
        [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<T>*>(p); }, GConnectFlags{});
    return SignalConnection(instance, id);
}

// Hands a fresh promise to `emit` and waits on the calling thread until it is answered or
// `limit` passes (the promise is then interrupted). Promise callbacks run on webrtcbin's own
// thread, so this must never run there. The answer's "error" field becomes the error.
Result<OwnedPromise> awaitPromise(const std::function<void(GstPromise*)>& emit,
                                  std::chrono::milliseconds limit);

// How many of the facility's pipelines exist: created and not yet finalised. A pipeline that
// outlives its connection keeps webrtcbin's ICE thread and sockets with it.
int livePipelines();
// Counts `pipeline` among the live ones until it is finalised.
void countLive(GstElement* pipeline);

}  // namespace gst
