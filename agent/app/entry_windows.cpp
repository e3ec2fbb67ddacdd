#include <windows.h>

#include "main.h"
#include "program_search.h"

void waitUntilEnded() {
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

namespace {

// Given to this file alone by the build, so that a second program of the same build can record
// another encoder's digest. Kept whole in the program's data, where the distributable's check
// finds it.
[[gnu::used]] const char encoderDigest[] = AGENT_ENCODER_SHA256;

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    setShippedEncoderDigest(encoderDigest);
    return agentMain();
}
