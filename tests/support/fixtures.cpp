#include "fixtures.h"

#include <regex>

namespace {

const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

}  // namespace

bool isLogLine(const std::string& text, const std::string& message) {
    return std::regex_match(text, std::regex(stamp + message + "\n"));
}

bool hasLogLine(const std::string& text, const std::string& message) {
    return std::regex_search(text, std::regex("(^|\n)" + stamp + message + "\n"));
}

std::string messageStarting(const std::string& text, const std::string& prefix) {
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        // "2026/12/15 19:54:07 " comes first.
        if (line.size() > 20 && line.compare(20, prefix.size(), prefix) == 0) {
            return line.substr(20);
        }
    }
    return "";
}

std::string RecordedLog::text() const {
    std::string all;
    for (const std::string& line : lines) {
        all += line;
    }
    return all;
}
