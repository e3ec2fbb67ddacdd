#include "ui_linux.h"

#include <gtk/gtk.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

std::atomic<bool> started{false};

gboolean runTask(gpointer data) {
    std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
    (*task)();
    return G_SOURCE_REMOVE;
}

}  // namespace

bool uiStart() {
    started = gtk_init_check(nullptr, nullptr) != FALSE;
    return started;
}

bool uiAvailable() {
    return started;
}

void uiPost(std::function<void()> task) {
    // g_idle_add is safe from any thread and keeps the order of same-priority sources.
    g_idle_add_full(G_PRIORITY_DEFAULT, runTask, new std::function<void()>(std::move(task)),
                    nullptr);
}

int uiRun(std::function<int()> flow) {
    int status = 0;
    std::jthread flowThread([&] {
        status = flow();
        uiPost([] { gtk_main_quit(); });
    });
    gtk_main();
    flowThread.join();
    return status;
}
