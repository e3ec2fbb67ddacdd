#include "gst.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "format.h"

namespace gst {

namespace {

std::atomic<int> pipelineCount{0};

// Shared by the waiting thread and the promise's change function. mu guards answered.
struct PromiseState {
    std::mutex mu;
    std::condition_variable cv;
    bool answered = false;
};

}  // namespace

Result<OwnedPromise> awaitPromise(const std::function<void(GstPromise*)>& emit,
                                  std::chrono::milliseconds limit) {
    auto state = std::make_shared<PromiseState>();
    OwnedPromise promise(gst_promise_new_with_change_func(
        [](GstPromise*, gpointer data) {
            auto& s = **static_cast<std::shared_ptr<PromiseState>*>(data);
            std::lock_guard lock(s.mu);
            s.answered = true;
            s.cv.notify_all();
        },
        new std::shared_ptr<PromiseState>(state),
        [](gpointer data) { delete static_cast<std::shared_ptr<PromiseState>*>(data); }));
    emit(promise.get());
    bool answered = false;
    {
        std::unique_lock lock(state->mu);
        answered = state->cv.wait_for(lock, limit, [&] { return state->answered; });
    }
    if (!answered) {
        gst_promise_interrupt(promise.get());
        return fail(textf("no answer from webrtcbin within %s", limit));
    }
    if (gst_promise_wait(promise.get()) != GST_PROMISE_RESULT_REPLIED) {
        return fail("webrtcbin gave up the operation");
    }
    const GstStructure* reply = gst_promise_get_reply(promise.get());
    if (reply && gst_structure_has_field(reply, "error")) {
        GError* raw = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
        OwnedError error(raw);
        return fail(error ? error->message : "webrtcbin reported an error");
    }
    return promise;
}

int livePipelines() {
    return pipelineCount.load();
}

void countLive(GstElement* pipeline) {
    ++pipelineCount;
    g_object_weak_ref(
        G_OBJECT(pipeline), [](gpointer, GObject*) { --pipelineCount; }, nullptr);
}

}  // namespace gst
