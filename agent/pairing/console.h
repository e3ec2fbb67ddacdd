// The console the pairing dialogue opens: a real console on Windows; on Linux a console-like
// window when there is a display, else the controlling terminal. The OS sibling supplies it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wizard.h"

std::unique_ptr<Console> newConsole();

// What a console shows after a stream of writes: '\n' starts a new row, '\r' returns to the
// row's start and later characters overwrite the old ones, as a terminal does. Columns count
// UTF-8 characters, not bytes, so a box character takes one column.
//
// Not thread-safe: its owner guards it.
class ScreenText {
public:
    void write(std::string_view text);
    void clear();
    const std::vector<std::string>& rows() const { return rows_; }
    // The rows joined by line feeds; trailing spaces are kept, as the console keeps them.
    std::string text() const;

private:
    std::vector<std::string> rows_{std::string()};
    std::size_t column_ = 0;  // in characters
};
