// The virtual screen's interpreter.
#include "tests/support/screen.hpp"

#include <algorithm>
#include <charconv>

namespace trevlin::test {
namespace {

// Replays terminal output onto a grid of cells that only grows downwards. Feed collects bytes in
// pending until they form a whole character or escape sequence, then passes them to put or
// control, which change the cells and the cursor. The visible window is the last rows of the grid,
// and what lies above it is history that cursor movement cannot reach. Lines and Text read the
// whole grid.
std::size_t utf8Length(unsigned char lead) {
    if (lead >= 0xF0U) {
        return 4;
    }
    if (lead >= 0xE0U) {
        return 3;
    }
    if (lead >= 0xC0U) {
        return 2;
    }
    return 1;
}

// Reading stops at the first character that is no digit, so "5;3" gives 5. A missing parameter and
// 0 both give the fallback.
std::size_t firstParam(std::string_view params, std::size_t fallback) {
    std::size_t value = 0;
    const auto [ptr, ec] = std::from_chars(params.data(), params.data() + params.size(), value);
    return (ec != std::errc() || value == 0) ? fallback : value;
}

}  // namespace

VirtualScreen::VirtualScreen(std::size_t screenColumns, std::size_t screenRows)
    : columns(screenColumns), rows(screenRows), cells(1, std::vector<std::string>(screenColumns)) {}

// With 24 rows on the screen and 30 in the grid, the window starts at row 6.
std::size_t VirtualScreen::windowTop() const {
    return cells.size() > rows ? cells.size() - rows : 0;
}

void VirtualScreen::lineFeed() {
    ++row;
    if (row == cells.size()) {
        cells.emplace_back(columns);
    }
}

void VirtualScreen::put(std::string cell) {
    // The wrap waits for the next character. In 80 columns the 80th character leaves the cursor on
    // column 79, and only the 81st moves to the next row, so a full line followed by a line break
    // leaves no blank row.
    if (wrapPending) {
        wrapPending = false;
        column = 0;
        lineFeed();
    }
    cells[row][column] = std::move(cell);
    if (column + 1 == columns) {
        touchedLastColumn = true;
        wrapPending = true;
    } else {
        ++column;
    }
}

void VirtualScreen::control(char final, std::string_view params) {
    // Private modes return before the pending wrap is cleared, so showing or hiding the cursor
    // does not affect it.
    if (!params.empty() && params.front() == '?') {
        if (params == "?25l") {
            cursorVisible = false;
        } else if (params == "?25h") {
            cursorVisible = true;
        }
        return;
    }
    wrapPending = false;
    const std::size_t n = firstParam(params, 1);
    switch (final) {
        case 'A':
            row = std::max(windowTop(), row >= n ? row - n : 0);
            break;
        case 'B':
            // Stops at the last existing row; only lineFeed adds rows.
            row = std::min(cells.size() - 1, row + n);
            break;
        case 'C':
            column = std::min(columns - 1, column + n);
            break;
        case 'D':
            column = column >= n ? column - n : 0;
            break;
        case 'J': {
            const std::size_t mode = firstParam(params, 0);
            // Other modes, such as 2, erase nothing here. Erased rows stay in the grid as empty
            // cells.
            if (mode == 0) {
                std::fill(cells[row].begin() + static_cast<std::ptrdiff_t>(column),
                          cells[row].end(), std::string());
                for (std::size_t r = row + 1; r < cells.size(); ++r) {
                    std::fill(cells[r].begin(), cells[r].end(), std::string());
                }
            }
            break;
        }
        case 'K':
            std::fill(cells[row].begin() + static_cast<std::ptrdiff_t>(column), cells[row].end(),
                      std::string());
            break;
        default:
            break;  // colours and anything else change no text
    }
}

void VirtualScreen::Feed(std::string_view output) {
    for (const char c : output) {
        pending += c;
        const auto lead = static_cast<unsigned char>(pending.front());
        if (lead == 0x1BU) {
            if (pending.size() == 1) {
                continue;
            }
            if (pending[1] != '[') {
                pending.clear();  // a two-byte escape: nothing this program draws
                continue;
            }
            const auto last = static_cast<unsigned char>(pending.back());
            // The size check is needed because "[" itself lies in the range of final bytes. For
            // ESC[12A the size is 5, so the parameters are the two characters "12".
            if (pending.size() > 2 && last >= 0x40U && last <= 0x7EU) {
                control(pending.back(), std::string_view(pending).substr(2, pending.size() - 3));
                pending.clear();
            }
            continue;
        }
        if (lead >= 0x80U) {
            // The lead byte tells the length, so C3 A9 is put as one cell when its second byte
            // arrives.
            if (pending.size() == utf8Length(lead)) {
                put(std::move(pending));
                pending.clear();
            }
            continue;
        }
        pending.clear();
        if (c == '\r') {
            column = 0;
            wrapPending = false;
        } else if (c == '\n') {
            // Only the row changes; the column returns to 0 by a carriage return.
            wrapPending = false;
            lineFeed();
        } else if (c == '\b') {
            wrapPending = false;
            column = column > 0 ? column - 1 : 0;
        } else if (static_cast<unsigned char>(c) >= 0x20U && c != 0x7F) {
            put(std::string(1, c));
        }
    }
}

std::vector<std::string> VirtualScreen::Lines() const {
    std::vector<std::string> lines;
    for (const auto& cellRow : cells) {
        std::string line;
        for (const auto& cell : cellRow) {
            line += cell.empty() ? std::string(" ") : cell;
        }
        // For an all-blank line the search gives npos, and npos + 1 is 0, so the whole line is
        // erased.
        line.erase(line.find_last_not_of(' ') + 1);
        lines.push_back(std::move(line));
    }
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

std::string VirtualScreen::Text() const {
    std::string text;
    for (const auto& line : Lines()) {
        text += line;
        text += '\n';
    }
    return text;
}

}  // namespace trevlin::test
