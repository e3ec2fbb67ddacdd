// GStreamer's installed plugins carry the elements (the Linux build): nothing to register.
#include "gst.h"

void gst::registerBuiltInPlugins() {}
