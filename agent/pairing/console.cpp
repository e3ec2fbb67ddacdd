#include "console.h"

namespace {

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Byte offset of character `column` in `row`, or row.size() when the row is shorter.
std::size_t offsetOfColumn(const std::string& row, std::size_t column) {
    std::size_t offset = 0;
    for (std::size_t c = 0; c < column && offset < row.size(); ++c) {
        ++offset;
        while (offset < row.size() && isContinuation(static_cast<unsigned char>(row[offset]))) {
            ++offset;
        }
    }
    return offset;
}

}  // namespace

void ScreenText::write(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n') {
            rows_.emplace_back();
            column_ = 0;
            ++i;
            continue;
        }
        if (c == '\r') {
            column_ = 0;
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < text.size() && isContinuation(static_cast<unsigned char>(text[end]))) {
            ++end;
        }
        std::string& row = rows_.back();
        const std::size_t at = offsetOfColumn(row, column_);
        if (at == row.size()) {
            row.append(text.substr(i, end - i));
        } else {
            const std::size_t next = offsetOfColumn(row, column_ + 1);
            row.replace(at, next - at, text.substr(i, end - i));
        }
        ++column_;
        i = end;
    }
}

void ScreenText::clear() {
    rows_.assign(1, std::string());
    column_ = 0;
}

std::string ScreenText::text() const {
    std::string out;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (i > 0) {
            out += '\n';
        }
        out += rows_[i];
    }
    return out;
}
