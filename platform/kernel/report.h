// Reasons for the administrator. A message box keeps its fixed text; the
// detail behind it (which device, mounted where, which errno at which byte)
// goes to standard error as one line that starts with "pelmo: ", to the
// system journal under the identifier "pelmo", and beneath the text of the
// next message box, as its secondary text.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform {

// The text a printf format makes of its arguments, cut at 511 bytes.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes "pelmo: " followed by the formatted text and a newline to standard
// error in one write, so that lines of two processes never interleave, and
// sends the text to the journal (where none runs, standard error alone has
// it). A newline inside the text is written as a space: the reason stays one
// line. The text also waits for the next message box, see TakeReasons.
void ReportReason(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A line like ReportReason's that explains no refusal or failure: what the
// program does instead of something it cannot (no lock against sleep, reads
// through the page cache), or where a batch stopped. It goes to standard
// error and the journal, never beneath a box.
void ReportNote(const char* format, ...) __attribute__((format(printf, 1, 2)));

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
// the prefix and the newline) goes to it and neither to standard error nor
// to the journal.
void SetReasonSink(std::function<void(const std::string&)> sink);

// The reasons that a message box opening now shows beneath its own text:
// those reported since the box before, in the innermost ReasonScope, with
// any reported outside every scope. Taking them means no later box shows
// them again.
std::vector<std::string> TakeReasons();

// One command of the user, or one step of the program's loop. Reasons
// reported while it lives and shown by no box are dropped when it ends, so
// that they never turn up under a later box that has nothing to do with
// them; a box shown inside a scope shows only that scope's reasons. Scopes
// nest (a modal loop runs commands inside the command that opened it).
// Reasons reported outside every scope (a write that fails while the loop
// waits) belong to the next step: an outermost Step scope shows them and
// drops them when it ends; a Command scope leaves them to the step.
class ReasonScope {
  public:
    enum Kind { Command, Step };
    explicit ReasonScope(Kind kind = Command);
    ~ReasonScope();
    ReasonScope(const ReasonScope&) = delete;
    ReasonScope& operator=(const ReasonScope&) = delete;

  private:
    size_t m_keep;  // how many of the waiting reasons outlive it
};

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

// True once standard error has gone: a write there failed with EPIPE (its
// reader went away; SIGPIPE must be ignored for the program to see it), EIO
// (a terminal that hung up) or EBADF. Nothing is written there after that;
// reason lines and notes still reach the journal, which is told once.
bool StandardErrorLost();

// How many reason lines have been reported since the program started, and
// the last of them (without the prefix), so that a summary written later
// can repeat why something ended.
unsigned ReasonsReported();
std::string LastReason();

// A position for a reason line, saying what it counts: "byte 4096 of the
// partition (byte 1052672 of Drive1)", the byte `inPartition` of a partition
// that starts at the byte `partitionStart` of the drive; with a `total`
// length, "byte 4096 of 20971520 of the partition (...)".
std::string PartitionByte(long long inPartition, long long partitionStart, const std::string& drive,
                          long long total = -1);
// "byte 1052672 of Drive1": a position on the whole drive.
std::string DriveByte(long long onDrive, const std::string& drive);

// The text with every control character written as "\x" and its byte in
// hex: the C0 controls (ESC is "\x1b", a newline "\x0a"), DEL, and the C1
// controls U+0080 to U+009F in their UTF-8 bytes ("\xc2\x9b"). Paths and
// operands are shown through it, so that no byte of them reaches a terminal
// as a control sequence; every reason line and note passes through it (after
// its newlines became spaces).
std::string EscapeControls(const std::string& text);

// strerror of an errno value, safe to call from any thread.
std::string ErrnoText(int err);

}  // namespace platform
