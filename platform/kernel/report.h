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

// Tests collect the lines instead: while a sink is set, each line (without
// the prefix and the newline) goes to it and not to standard error.
void SetReasonSink(std::function<void(const std::string&)> sink);

// strerror of an errno value, safe to call from any thread.
std::string ErrnoText(int err);

}  // namespace platform
