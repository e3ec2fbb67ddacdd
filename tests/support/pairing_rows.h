// The rows the pairing console shows once a code is up, for the tests that read a real console.
#pragma once

#include <string>
#include <vector>

inline std::vector<std::string> pairingConsoleRows(const std::string& code,
                                                   const std::string& websiteName) {
    std::string rule;
    for (std::size_t i = 0; i < 23 + code.size(); ++i) {
        rule += "\xe2\x94\x80";
    }
    return {
        "  CORVANE REMOTE AGENT",
        "  ",
        "  initializing local interface.......... ok",
        "  checking for admin permissions......... none used, none needed",
        "  scanning for existing installation..... none found",
        "  generating device identity............. ok",
        "",
        "  Waiting for a pairing code from " + websiteName + "...",
        "",
        "  \xe2\x94\x8c" + rule + "\xe2\x94\x90",
        "  \xe2\x94\x82        PAIRING CODE: " + code + " \xe2\x94\x82",
        "  \xe2\x94\x94" + rule + "\xe2\x94\x98",
        "",
        "  Enter this on " + websiteName + " -> Account -> Remote Devices.",
        "  Expires in 15 minutes - just relaunch the agent for a new one",
        "  if it lapses before you get there.",
        "  Waiting for this device to be paired on the website...",
    };
}

inline const std::vector<std::string> pairedRows = {
    "  Paired. This window will close in a moment - Corvane Remote now",
    "  runs quietly in the system tray, same as the QELM companion.",
};
