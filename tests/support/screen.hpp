// A small terminal emulator for checking what a program drew: printable text with automatic
// wrapping, carriage return, line feed, backspace, cursor up/down/left/right, erase below and
// erase line, cursor show/hide; colour selections are ignored. Rows that scroll off the top stay
// in the history, so a test sees everything that was left on the screen.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace trevlin::test {

class VirtualScreen {
public:
    VirtualScreen(std::size_t columns, std::size_t rows);

    /// Interprets terminal output. Output may be fed in pieces; a split escape sequence or UTF-8
    /// character is completed by the next piece.
    void Feed(std::string_view output);

    /// Returns every row from the first ever drawn to the last, with trailing blanks removed and
    /// trailing empty rows dropped.
    [[nodiscard]] std::vector<std::string> Lines() const;
    /// Returns Lines() joined with "\n".
    [[nodiscard]] std::string Text() const;

    /// Returns true when a character was ever written to the last column, which would make a real
    /// terminal wrap the line.
    [[nodiscard]] bool TouchedLastColumn() const { return touchedLastColumn; }
    [[nodiscard]] bool CursorVisible() const { return cursorVisible; }

private:
    void put(std::string cell);
    void lineFeed();
    void control(char final, std::string_view params);
    [[nodiscard]] std::size_t windowTop() const;

    std::size_t columns;
    std::size_t rows;
    std::vector<std::vector<std::string>> cells;  ///< one string per cell: a whole UTF-8 character
    std::size_t row = 0;
    std::size_t column = 0;
    bool wrapPending = false;
    bool touchedLastColumn = false;
    bool cursorVisible = true;
    std::string pending;  ///< an unfinished escape sequence or UTF-8 character
};

}  // namespace trevlin::test
