#include "capture.h"

#include <mutex>
#include <string_view>
#include <utility>

#include "log.h"

FrameSize frameSizeFor(std::int64_t screenWidth, std::int64_t screenHeight) {
    const FrameSize size{screenWidth - screenWidth % 2, screenHeight - screenHeight % 2};
    if (size != FrameSize{screenWidth, screenHeight}) {
        // Once per size: every session on such a screen would otherwise repeat it.
        static std::mutex mu;
        static FrameSize told;
        std::lock_guard lock(mu);
        if (std::exchange(told, FrameSize{screenWidth, screenHeight}) !=
            FrameSize{screenWidth, screenHeight}) {
            logf(
                "the screen is %dx%d; the picture leaves out its last %s to have the even size the "
                "encoder needs (%dx%d)",
                screenWidth, screenHeight,
                std::string_view(size.width != screenWidth && size.height != screenHeight
                                     ? "column and row"
                                 : size.width != screenWidth ? "column"
                                                             : "row"),
                size.width, size.height);
        }
    }
    return size;
}
