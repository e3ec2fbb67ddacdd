// Until the desktop's notification area is served here, there is no icon to show: the agent
// runs on without one.
#include "tray.h"

namespace {

// Threads: run on the caller's thread; nothing else is ever called, since run fails at once.
class NoTray final : public TrayFacility {
public:
    void setIcon(std::span<const std::uint8_t>) override {}
    void setTooltip(std::string_view) override {}
    TrayItem& addItem(std::string_view, std::string_view) override { return item_; }
    void addSeparator() override {}
    void quit() override {}
    Result<void> run(const std::function<void()>&) override {
        return fail("no tray on this system yet");
    }

private:
    class NoItem final : public TrayItem {
    public:
        void setTitle(std::string_view) override {}
        void setEnabled(bool) override {}
        bool waitClick() override { return false; }
    };
    NoItem item_;
};

}  // namespace

std::unique_ptr<TrayFacility> newTrayFacility() {
    return std::make_unique<NoTray>();
}
