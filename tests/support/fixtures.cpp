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

std::string RecordedLog::text() const {
    std::string all;
    for (const std::string& line : lines) {
        all += line;
    }
    return all;
}
