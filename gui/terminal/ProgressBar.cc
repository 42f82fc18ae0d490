/*
 * Builds the progress display as strings and leaves the writing to the caller. A fraction becomes
 * a whole percentage, which feeds both the terminal line and the plain log line; the terminal line
 * then gives the status whatever width the bar and percentage leave. Widths are counted in columns
 * through TextColumns and TextPrefix, not in bytes, so the status must have passed through
 * ProgressStatus first.
 */
#include "gui/terminal/ProgressBar.h"

#include <cmath>
#include <cstdio>

#include "gui/terminal/VisibleText.h"

namespace {

constexpr int MIN_BAR_COLUMNS = 10;
constexpr int MAX_BAR_COLUMNS = 30;
constexpr char ELLIPSIS[] = "...";

// Padded to three digits so that the status does not shift as the number grows.
std::string PercentText(int percent) {
  char text[8];
  std::snprintf(text, sizeof text, "%3d%%", percent);
  return text;
}

}  // namespace

std::string ProgressStatus(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return VisibleText(text);
}

int ProgressPercent(float fraction) {
  if (!(fraction > 0.0f)) return 0;  // also NaN
  if (fraction >= 1.0f) return 100;
  return static_cast<int>(std::floor(fraction * 100.0f));
}

std::string RenderProgressLine(float fraction, std::string_view status, int columns) {
  const int percent = ProgressPercent(fraction);
  const int room = columns - 1;
  std::string line;
  // "[" bar "] " percent: a quarter of the width, within bounds, when the line has room.
  int barColumns = room / 4;
  if (barColumns > MAX_BAR_COLUMNS) barColumns = MAX_BAR_COLUMNS;
  if (barColumns >= MIN_BAR_COLUMNS) {
    // Rounds down: 19 columns at 50% give 950 / 100 = 9 filled, and the bar is full only at 100%.
    const int filled = barColumns * percent / 100;
    line = "[" + std::string(filled, '#') + std::string(barColumns - filled, '-') + "] ";
  }
  line += PercentText(percent);
  if (!status.empty()) line += "  ";
  const size_t used = TextColumns(line);
  // room is tested before the cast, since a negative value would turn into a huge size_t. Past
  // this point at least one column is left.
  if (room <= 0 || used >= static_cast<size_t>(room)) {
    return std::string(TextPrefix(line, room > 0 ? room : 0));
  }
  const size_t left = room - used;
  if (TextColumns(status) <= left) {
    line.append(status);
  } else if (left > sizeof ELLIPSIS - 1) {
    // sizeof counts the terminating NUL, hence the - 1: the dots take 3 columns.
    line.append(TextPrefix(status, left - (sizeof ELLIPSIS - 1)));
    line.append(ELLIPSIS);
  } else {
    line.append(TextPrefix(status, left));
  }
  return line;
}

std::string RenderProgressLogLine(float fraction, std::string_view status) {
  return "[" + PercentText(ProgressPercent(fraction)) + "] " + std::string(status);
}

std::string RedrawLine(const std::string& line, size_t previousColumns) {
  std::string out = "\r" + line;
  const size_t columns = TextColumns(line);
  // Going from 5 columns to 2 appends 3 blanks; otherwise the old tail would stay visible.
  if (previousColumns > columns) out.append(previousColumns - columns, ' ');
  return out;
}
