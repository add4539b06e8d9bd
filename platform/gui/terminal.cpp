// Message boxes and questions on the terminal, and the termination signals
// of a run without a toolkit. Nothing here calls the toolkit: the boxes of a
// run on the terminal never reach it, and the signals are caught by a plain
// handler that only records them and writes to a pipe.
#include "platform/gui/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/gui/framework.h"
#include "platform/gui/toolkit.h"
#include "platform/kernel/report.h"

namespace {

bool g_terminalBoxes = false;
TerminalAnswers g_answers = TerminalAnswers::Ask;
bool g_unanswered = false;
std::string g_lastFailure;
bool g_failureAsked = false;

// The first paragraph of a box's text, for the summary of what ended a dump.
// Its lines joined, so that the summary stays one line.
void NoteFailure(const std::string& body, bool question) {
    g_lastFailure = body.substr(0, body.find("\n\n"));
    for (char& c : g_lastFailure)
        if (c == '\n') c = ' ';
    g_failureAsked = question;
}
std::function<void(int)> g_onQuestionSignal;

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};
int g_signalPipe[2] = {-1, -1};
volatile sig_atomic_t g_pendingSignal = 0;

void OnEndSignal(int signo) {
    if (g_pendingSignal == 0) g_pendingSignal = signo;
    const int saved = errno;
    const char byte = 1;
    if (g_signalPipe[1] >= 0) {
        ssize_t ignored = write(g_signalPipe[1], &byte, 1);
        (void)ignored;
    }
    errno = saved;
}

// A signal arrived while a question waits: the question's handler ends the
// program; without one it ends here.
[[noreturn]] void EndDuringQuestion(int signo) {
    platform::WriteStandardError("\n");
    platform::HoldReasons(false);
    if (g_onQuestionSignal) g_onQuestionSignal(signo);
    _exit(128 + signo);
}

// Where a question is written: standard error when it is the terminal,
// else the controlling terminal, so that the person who answers sees it
// even when standard error goes to a file (which gets the text as well).
void WriteQuestion(const std::string& text) {
    platform::WriteStandardError(text);
    if (isatty(STDERR_FILENO)) return;
    const int tty = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return;
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = write(tty, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    close(tty);
}

// One line of standard input, without its newline. False at the end of the
// input or on an error. A watched signal ends the program from here.
bool ReadAnswerLine(std::string* line) {
    line->clear();
    for (;;) {
        if (g_pendingSignal != 0) EndDuringQuestion(TakeEndSignal());
        struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {g_signalPipe[0], POLLIN, 0}};
        const int ready = poll(fds, g_signalPipe[0] >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        if (fds[1].revents & POLLIN) continue;  // the signal is taken above
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char c = 0;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return !line->empty();
        if (c == '\n') return true;
        *line += c;
    }
}

// Asks the question `text`, which ends where the prompt goes.
int AskOnTerminal(const std::string& text, bool defaultYes) {
    const std::string prompt = text + (defaultYes ? "[Y/n] " : "[y/N] ");
    WriteQuestion(prompt);
    for (;;) {
        std::string line;
        if (!ReadAnswerLine(&line)) {
            // The end of the input: no answer given, as Escape gives none.
            WriteQuestion("\n");
            return IDNO;
        }
        const size_t first = line.find_first_not_of(" \t\r");
        const std::string answer = first == std::string::npos ? "" : line.substr(first);
        if (answer.empty()) return defaultYes ? IDYES : IDNO;
        const char c = answer[0];
        if (c == 'y' || c == 'Y') return IDYES;
        if (c == 'n' || c == 'N') return IDNO;
        WriteQuestion(defaultYes ? "[Y/n] " : "[y/N] ");
    }
}

}  // namespace

namespace pelmo_wx {

bool TerminalBoxesInUse() {
    return g_terminalBoxes;
}

int TerminalMessageBox(const char* text, UINT flags) {
    const std::string body = text ? text : "";
    const bool yesNo = (flags & MB_TYPEMASK) == MB_YESNO;
    // The box waits for its answer as a window's does: the batch stands
    // still, and a signal meanwhile cannot end it in order.
    ModalScope modal(nullptr);
    // The box's own text first; the reasons found for it (held back while
    // the boxes are on the terminal) beneath it, then a question's prompt.
    const std::string reasons = platform::TakeHeldReasons();
    if (!yesNo) {
        if ((flags & MB_ICONMASK) == MB_ICONERROR) NoteFailure(body, false);
        platform::WriteStandardError(body + "\n" + reasons);
        return IDOK;
    }
    const std::string asked = reasons.empty() ? body + " " : body + "\n" + reasons;
    const bool defaultYes = !(flags & MB_DEFBUTTON2);
    if (g_answers == TerminalAnswers::Yes) {
        NoteFailure(body, true);
        platform::WriteStandardError(asked + (defaultYes ? "[Y/n]" : "[y/N]") + " y (--yes)\n");
        return IDYES;
    }
    if (isatty(STDIN_FILENO)) {
        // The question stands on a line of its own, with the answer typed
        // after it; the progress line comes back beneath it.
        const std::string progress = platform::StatusLineShown();
        platform::ShowStatusLine("");
        const int answer = AskOnTerminal(asked, defaultYes);
        if (answer == IDYES) NoteFailure(body, true);
        platform::ShowStatusLine(progress);
        return answer;
    }
    if (!reasons.empty()) platform::WriteStandardError(reasons);
    if (!g_unanswered) {
        g_unanswered = true;
        platform::ReportReason(
            "a question needs an answer and standard input is not a terminal: \"%s\"; answered "
            "No, nothing is written (answer on a terminal, or give --yes)",
            body.c_str());
    }
    return IDNO;
}

}  // namespace pelmo_wx

void UseTerminalMessageBoxes(TerminalAnswers answers) {
    g_terminalBoxes = true;
    g_answers = answers;
}

bool TerminalQuestionUnanswered() {
    return g_unanswered;
}

std::string TakeTerminalFailure(bool* question) {
    std::string text;
    text.swap(g_lastFailure);
    if (question) *question = g_failureAsked;
    g_failureAsked = false;
    return text;
}

void WatchEndSignalsWithoutToolkit() {
    if (g_signalPipe[0] < 0 && pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_signalPipe[0] = g_signalPipe[1] = -1;
    }
    for (const int signo : kEndSignals) {
        struct sigaction current {};
        if (sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = &OnEndSignal;
        sigemptyset(&action.sa_mask);
        // Kernel calls under way go on: the signal is served between two
        // steps of the batch, as the window serves it between two events.
        action.sa_flags = SA_RESTART;
        sigaction(signo, &action, nullptr);
    }
}

int EndSignalFd() {
    return g_signalPipe[0];
}

int TakeEndSignal() {
    const int signo = g_pendingSignal;
    if (signo == 0) return 0;
    g_pendingSignal = 0;
    char drain[16];
    while (g_signalPipe[0] >= 0 && read(g_signalPipe[0], drain, sizeof drain) > 0) {
    }
    return signo;
}

void SetQuestionSignalHandler(std::function<void(int)> onSignal) {
    g_onQuestionSignal = std::move(onSignal);
}

bool StandardErrorIsTerminal() {
    return isatty(STDERR_FILENO) == 1;
}
