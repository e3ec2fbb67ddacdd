// What the webrtcbin facility shares with its tracks and peer connections.
#pragma once

#include "callback_thread.h"
#include "rtc.h"

namespace webrtcbin {

// Threads: options is set by the facility's constructor before anything else sees the hub and
// only read afterwards, from any thread; the callback threads look after themselves. stop() only
// from the facility's destructor.
struct Hub {
    RtcOptions options;
    CallbackThread events;
    CallbackThread states;
    CallbackThread resolver;  // one name lookup at a time, so the callers never wait for one

    void stop() {
        resolver.stop();
        states.stop();
        events.stop();
    }
};

}  // namespace webrtcbin
