// The tray facility for tests: keeps the menu as a user would see it and records every call in
// a journal: "tray icon <bytes>", "tray tooltip <text>", "tray add <title> | <tooltip>",
// "tray separator", "<title when added>: title <text>", "<title when added>: enabled|disabled",
// "tray quit". Clicks come from the test, through the same click gate the real facilities use.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "journal.h"
#include "tray.h"
#include "tray_click.h"

class FakeTray;

// Threads: setTitle and setEnabled from any thread, waitClick from the item's thread; the
// tray's mu_ guards title_ and enabled_.
class FakeTrayItem final : public TrayItem {
public:
    FakeTrayItem(FakeTray& tray, std::string title, std::string tooltip)
        : tray_(tray), name_(title), title_(std::move(title)), tooltip_(std::move(tooltip)) {}

    void setTitle(std::string_view title) override;
    void setEnabled(bool enabled) override;
    bool waitClick() override { return gate_.wait(); }

    // A user's click: true when the item's thread was waiting and took it.
    bool click() { return gate_.click(); }
    // Clicks once the item's thread waits (it may still be starting); false if it never does.
    bool clickWhenWaiting(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!gate_.click()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    friend class FakeTray;
    FakeTray& tray_;
    const std::string name_;
    std::string title_;
    std::string tooltip_;
    bool enabled_ = true;
    ClickGate gate_;
};

// Threads: the building calls on the test's thread (as the ready hook), the items' calls and
// quit on any; mu_ guards rows_, the items' titles and states, and quits_.
class FakeTray final : public TrayFacility {
public:
    explicit FakeTray(Journal& journal) : journal_(journal) {}

    void setIcon(std::span<const std::uint8_t> ico) override {
        journal_.add("tray icon " + std::to_string(ico.size()));
    }
    void setTooltip(std::string_view text) override {
        journal_.add("tray tooltip " + std::string(text));
    }
    TrayItem& addItem(std::string_view title, std::string_view tooltip) override {
        journal_.add("tray add " + std::string(title) + " | " + std::string(tooltip));
        std::lock_guard lock(mu_);
        FakeTrayItem& item = items_.emplace_back(*this, std::string(title), std::string(tooltip));
        rows_.push_back(&item);
        return item;
    }
    void addSeparator() override {
        journal_.add("tray separator");
        std::lock_guard lock(mu_);
        rows_.push_back(nullptr);
    }
    void quit() override {
        {
            std::lock_guard lock(mu_);
            ++quits_;
        }
        journal_.add("tray quit");
        std::lock_guard lock(mu_);
        for (FakeTrayItem& item : items_) {
            item.gate_.close();
        }
    }
    Result<void> run(const std::function<void()>& onReady) override {
        onReady();
        return {};
    }

    // The menu top to bottom: "---" for a separator, "(off) " before a disabled item's title.
    std::vector<std::string> menu() const {
        std::lock_guard lock(mu_);
        std::vector<std::string> shown;
        for (const FakeTrayItem* item : rows_) {
            if (item == nullptr) {
                shown.emplace_back("---");
            } else {
                shown.push_back((item->enabled_ ? "" : "(off) ") + item->title_);
            }
        }
        return shown;
    }
    // The item first added with `title`.
    FakeTrayItem& item(std::string_view title) {
        std::lock_guard lock(mu_);
        for (FakeTrayItem& item : items_) {
            if (item.name_ == title) {
                return item;
            }
        }
        throw std::logic_error("no tray item " + std::string(title));
    }
    int quits() const {
        std::lock_guard lock(mu_);
        return quits_;
    }

private:
    friend class FakeTrayItem;
    Journal& journal_;
    mutable std::mutex mu_;
    std::deque<FakeTrayItem> items_;  // a deque keeps the items where they are
    std::vector<FakeTrayItem*> rows_;
    int quits_ = 0;
};

inline void FakeTrayItem::setTitle(std::string_view title) {
    {
        std::lock_guard lock(tray_.mu_);
        title_ = title;
    }
    tray_.journal_.add(name_ + ": title " + std::string(title));
}

inline void FakeTrayItem::setEnabled(bool enabled) {
    {
        std::lock_guard lock(tray_.mu_);
        enabled_ = enabled;
    }
    tray_.journal_.add(name_ + (enabled ? ": enabled" : ": disabled"));
}
