/* Linked (not run) at the end of every build of the prefix: a program that uses each
 * library and registers each static plugin the agent needs must link with nothing but the
 * prefix's pkg-config answer. A missing define or system library in a .pc file shows up
 * here as undefined references, not later in the agent's own build. */
#include <gst/gst.h>
#include <gst/app/gstappsrc.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <gio/gio.h>
#include <openssl/crypto.h>

GST_PLUGIN_STATIC_DECLARE (coreelements);
GST_PLUGIN_STATIC_DECLARE (app);
GST_PLUGIN_STATIC_DECLARE (rtp);
GST_PLUGIN_STATIC_DECLARE (rtpmanager);
GST_PLUGIN_STATIC_DECLARE (nice);
GST_PLUGIN_STATIC_DECLARE (webrtc);
GST_PLUGIN_STATIC_DECLARE (dtls);
GST_PLUGIN_STATIC_DECLARE (srtp);
GST_PLUGIN_STATIC_DECLARE (sctp);
GST_PLUGIN_STATIC_DECLARE (videoparsersbad);

int
main (int argc, char **argv)
{
  GstSDPMessage *sdp = NULL;

  gst_init (&argc, &argv);
  GST_PLUGIN_STATIC_REGISTER (coreelements);
  GST_PLUGIN_STATIC_REGISTER (app);
  GST_PLUGIN_STATIC_REGISTER (rtp);
  GST_PLUGIN_STATIC_REGISTER (rtpmanager);
  GST_PLUGIN_STATIC_REGISTER (nice);
  GST_PLUGIN_STATIC_REGISTER (webrtc);
  GST_PLUGIN_STATIC_REGISTER (dtls);
  GST_PLUGIN_STATIC_REGISTER (srtp);
  GST_PLUGIN_STATIC_REGISTER (sctp);
  GST_PLUGIN_STATIC_REGISTER (videoparsersbad);

  gst_sdp_message_new (&sdp);
  gst_sdp_message_free (sdp);
  g_object_unref (g_inet_address_new_loopback (G_SOCKET_FAMILY_IPV4));
  return gst_app_src_get_type () != 0 && gst_webrtc_session_description_get_type () != 0
      && OpenSSL_version_num () != 0 ? 0 : 1;
}
