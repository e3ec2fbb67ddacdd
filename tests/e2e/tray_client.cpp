// The end-to-end tests' panel: owns the StatusNotifierWatcher name on the session bus named by
// DBUS_SESSION_BUS_ADDRESS, as a desktop's panel would, so the agent's tray item registers with
// it; then reads the item's menu and clicks in it on commands from standard input, one a line,
// answering each with one JSON line on standard output:
//   (at start)      {"type":"ready"}
//   menu            {"type":"menu","items":["Label", "-", "Label (off)", ...]}, [] before the
//                   item registered
//   click LABEL     clicks the entry labelled LABEL; {"type":"clicked","ok":true|false}
// The end of the input ends it.
#include <cstdlib>
#include <iostream>
#include <string>

#include "tray_hosts_linux.h"

namespace {

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        if (static_cast<unsigned char>(c) >= 0x20) {
            out += c;
        }
    }
    return out + "\"";
}

void emit(const std::string& line) {
    std::cout << line << std::endl;
}

}  // namespace

int main() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr) {
        std::cerr << "DBUS_SESSION_BUS_ADDRESS is not set\n";
        return 2;
    }
    tray_hosts::StatusNotifierWatcher watcher(bus);
    emit(R"({"type":"ready"})");
    for (std::string line; std::getline(std::cin, line);) {
        const std::string verb = line.substr(0, line.find(' '));
        const std::string argument = verb.size() < line.size() ? line.substr(verb.size() + 1) : "";
        if (verb == "menu") {
            std::string items;
            for (const tray_hosts::MenuEntry& entry : watcher.menu()) {
                items += (items.empty() ? "" : ",") + quoted(entry.text);
            }
            emit(R"({"type":"menu","items":[)" + items + "]}");
        } else if (verb == "click") {
            bool ok = false;
            for (const tray_hosts::MenuEntry& entry : watcher.menu()) {
                if (entry.text == argument) {
                    ok = watcher.click(entry.id);
                }
            }
            emit(std::string(R"({"type":"clicked","ok":)") + (ok ? "true" : "false") + "}");
        } else {
            std::cerr << "unknown command: " << line << "\n";
        }
    }
    return 0;
}
