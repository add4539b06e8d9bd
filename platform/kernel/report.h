// Reasons for the administrator. A message box keeps its fixed text; the
// detail behind it (which device, mounted where, which errno at which byte)
// goes to standard error as one line that starts with "pelmo: ".
#pragma once

#include <functional>
#include <string>

namespace platform {

// Writes "pelmo: " followed by the formatted text and a newline to standard
// error in one write, so that lines of two processes never interleave. A
// newline inside the text is written as a space: the reason stays one line.
void ReportReason(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Holding the lines back, so that a message written after its reason was
// found can still come first: while held, each line waits until
// ReleaseReasons writes the lines that wait, in order, or TakeHeldReasons
// hands them over (each "pelmo: ...\n"). HoldReasons(false) ends holding
// and writes what waits. A process that ends at once must end holding
// first, or the lines that wait are lost.
void HoldReasons(bool hold);
void ReleaseReasons();
std::string TakeHeldReasons();

// Tests collect the lines instead: while a sink is set, each line (without
// the prefix and the newline) goes to it and not to standard error.
void SetReasonSink(std::function<void(const std::string&)> sink);

// A status line at the foot of standard error, for a run on a terminal:
// each call replaces the text shown, in place ("\r" and an erase to the end
// of the line); an empty text takes the line away. Reason lines and
// WriteStandardError's texts are written above it, and the line is drawn
// again beneath them. Meant for a terminal only: on a file or a pipe the
// caller writes whole lines instead.
void ShowStatusLine(const std::string& text);

// The status line shown now; empty when there is none.
std::string StatusLineShown();

// Writes the text to standard error as it is, above the status line.
void WriteStandardError(const std::string& text);

// How many reason lines have been reported since the program started, and
// the last of them (without the prefix), so that a summary written later
// can repeat why something ended.
unsigned ReasonsReported();
std::string LastReason();

// strerror of an errno value, safe to call from any thread.
std::string ErrnoText(int err);

}  // namespace platform
