// The GStreamer elements the facility uses, compiled into the program (the Windows build): they
// are registered once GStreamer has started, so nothing is looked up on disk and no registry
// file is written.
#include <mutex>

#include "gst.h"

G_BEGIN_DECLS
GST_PLUGIN_STATIC_DECLARE(coreelements);
GST_PLUGIN_STATIC_DECLARE(app);
GST_PLUGIN_STATIC_DECLARE(rtp);
GST_PLUGIN_STATIC_DECLARE(rtpmanager);
GST_PLUGIN_STATIC_DECLARE(nice);
GST_PLUGIN_STATIC_DECLARE(webrtc);
GST_PLUGIN_STATIC_DECLARE(dtls);
GST_PLUGIN_STATIC_DECLARE(srtp);
GST_PLUGIN_STATIC_DECLARE(sctp);
GST_PLUGIN_STATIC_DECLARE(videoparsersbad);
G_END_DECLS

void gst::registerBuiltInPlugins() {
    // Every facility starts GStreamer; a plugin registered twice would be listed twice.
    static std::once_flag once;
    std::call_once(once, [] {
        GST_PLUGIN_STATIC_REGISTER(coreelements);
        GST_PLUGIN_STATIC_REGISTER(app);
        GST_PLUGIN_STATIC_REGISTER(rtp);
        GST_PLUGIN_STATIC_REGISTER(rtpmanager);
        GST_PLUGIN_STATIC_REGISTER(nice);
        GST_PLUGIN_STATIC_REGISTER(webrtc);
        GST_PLUGIN_STATIC_REGISTER(dtls);
        GST_PLUGIN_STATIC_REGISTER(srtp);
        GST_PLUGIN_STATIC_REGISTER(sctp);
        GST_PLUGIN_STATIC_REGISTER(videoparsersbad);
    });
}
