// Counts each STUN message that reaches a connection's ICE agent as a packet from the peer
// (ice_checks.h says how).
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace webrtcbin {

// Stores the steady clock's nanoseconds into `last` whenever `niceAgent` receives a STUN
// message, on libnice's thread, until the returned owner goes.
std::shared_ptr<void> watchIceChecks(GObject* niceAgent,
                                     std::shared_ptr<std::atomic<std::int64_t>> last);

}  // namespace webrtcbin
