// The text of the terminal module's progress display (pure text operations).
#ifndef BQCLI_GUI_TERMINAL_PROGRESS_BAR_H_
#define BQCLI_GUI_TERMINAL_PROGRESS_BAR_H_

#include <string>
#include <string_view>

// A status text as shown: without the line end it usually brings, control characters visible.
std::string ProgressStatus(std::string_view text);

// The whole percentage of a fraction, clamped to 0..100 (NaN counts as 0).
int ProgressPercent(float fraction);

// The one line of the progress bar, "[#######-------]  50%  status", taking at most
// columns - 1 columns (the last column stays free so the terminal never wraps the line). The
// status is cut with "..." when it does not fit. status is already made visible.
std::string RenderProgressLine(float fraction, std::string_view status, int columns);

// The plain line written for a new status where there is no terminal: "[ 50%] status".
std::string RenderProgressLogLine(float fraction, std::string_view status);

// The bytes that replace a line of previousColumns columns by line, on the same terminal row
// (carriage return, the line, blanks over what is left of the old one).
std::string RedrawLine(const std::string& line, size_t previousColumns);

#endif  // BQCLI_GUI_TERMINAL_PROGRESS_BAR_H_
