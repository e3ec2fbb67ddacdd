#include "fixtures.h"

std::string RecordedLog::text() const {
    std::string all;
    for (const std::string& line : lines) {
        all += line;
    }
    return all;
}
