#include "platform/kernel/report.h"

#include <syslog.h>
// Entries without the source file and line of the call.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace platform {

std::string FormatText(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

namespace {

std::mutex g_mutex;
std::function<void(const std::string&)> g_sink;
// Reasons that no box has shown yet, oldest first, and where each open
// scope's own reasons begin among them.
std::vector<std::string> g_waiting;
std::vector<size_t> g_scopeBegins;
// Outside every scope, as on the command line, which shows no box, only
// this many wait.
constexpr size_t kWaitingLimit = 64;
unsigned g_reasonCount = 0;
std::string g_lastReason;
bool g_holding = false;
std::string g_held;  // the reason lines held back, each with its newline

// The status line shown now at the foot of standard error; empty when none.
std::mutex g_lineMutex;
std::string g_statusLine;

// Set once a write to standard error failed because nothing reads it any
// more (a pipe whose reader went away, a terminal hung up): from then on
// nothing is written there, and the journal alone keeps the lines.
bool g_standardErrorLost = false;

void WriteAll(const std::string& text) {
    if (g_standardErrorLost) return;
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EPIPE || errno == EIO || errno == EBADF)) {
            const int err = errno;
            g_standardErrorLost = true;
            sd_journal_send(
                "MESSAGE=standard error is gone (%s); what the program does goes on, "
                "and its lines go to the journal only",
                ErrnoText(err).c_str(), "SYSLOG_IDENTIFIER=pelmo", "PRIORITY=%d", LOG_NOTICE,
                nullptr);
        }
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// The text in one write: the status line erased first and drawn again
// after it, when one is shown.
void WriteLine(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_lineMutex);
    if (g_statusLine.empty()) {
        WriteAll(text);
        return;
    }
    WriteAll("\r\033[K" + text + g_statusLine);
}

void Report(bool forBoxes, const char* format, va_list args) {
    char formatted[1024];
    vsnprintf(formatted, sizeof formatted, format, args);
    for (char* p = formatted; *p; ++p)
        if (*p == '\n' || *p == '\r') *p = ' ';
    // Paths and operands are the user's bytes: none of them may reach a
    // terminal as a control sequence.
    const std::string escaped = EscapeControls(formatted);
    const char* text = escaped.c_str();
    bool held = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (forBoxes) g_waiting.emplace_back(text);
        // Outside every scope nothing else lets go of them.
        if (g_scopeBegins.empty() && g_waiting.size() > kWaitingLimit)
            g_waiting.erase(g_waiting.begin());
        if (forBoxes) {
            ++g_reasonCount;
            g_lastReason = text;
        }
        if (g_sink) {
            g_sink(text);
            return;
        }
        // Held back for the box that comes next, or the end of the step; a
        // note never goes beneath a box.
        held = forBoxes && g_holding;
        if (held) g_held += std::string("pelmo: ") + text + "\n";
    }
    if (!held) WriteLine(std::string("pelmo: ") + text + "\n");
    // Started from a menu, standard error leads nowhere: the journal keeps
    // the line. Where no journal runs, the send fails at once and does no
    // harm.
    sd_journal_send("MESSAGE=%s", text, "SYSLOG_IDENTIFIER=pelmo", "PRIORITY=%d",
                    forBoxes ? LOG_WARNING : LOG_NOTICE, nullptr);
}

}  // namespace

void ReportReason(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Report(true, format, args);
    va_end(args);
}

void ReportNote(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Report(false, format, args);
    va_end(args);
}

void HoldReasons(bool hold) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_holding = hold;
    }
    if (!hold) ReleaseReasons();
}

std::string TakeHeldReasons() {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::string lines;
    lines.swap(g_held);
    return lines;
}

void ReleaseReasons() {
    const std::string lines = TakeHeldReasons();
    if (!lines.empty()) WriteLine(lines);
}

void ShowStatusLine(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_lineMutex);
    if (text.empty() && g_statusLine.empty()) return;
    g_statusLine = text;
    WriteAll("\r" + text + "\033[K");
}

std::string StatusLineShown() {
    std::lock_guard<std::mutex> lock(g_lineMutex);
    return g_statusLine;
}

void WriteStandardError(const std::string& text) {
    WriteLine(text);
}

bool StandardErrorLost() {
    std::lock_guard<std::mutex> lock(g_lineMutex);
    return g_standardErrorLost;
}

unsigned ReasonsReported() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_reasonCount;
}

std::string LastReason() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lastReason;
}

void SetReasonSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sink = std::move(sink);
}

std::vector<std::string> TakeReasons() {
    std::lock_guard<std::mutex> lock(g_mutex);
    const size_t begin =
        std::min(g_scopeBegins.empty() ? 0 : g_scopeBegins.back(), g_waiting.size());
    std::vector<std::string> taken(g_waiting.begin() + static_cast<std::ptrdiff_t>(begin),
                                   g_waiting.end());
    g_waiting.resize(begin);
    return taken;
}

ReasonScope::ReasonScope(Kind kind) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // An outermost step takes over the reasons reported outside every
    // scope: they are its to show, and they go when it ends.
    m_keep = g_scopeBegins.empty() && kind == Step ? 0 : g_waiting.size();
    g_scopeBegins.push_back(m_keep);
}

ReasonScope::~ReasonScope() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_waiting.size() > m_keep) g_waiting.resize(m_keep);
    if (!g_scopeBegins.empty()) g_scopeBegins.pop_back();
}

std::string PartitionByte(long long inPartition, long long partitionStart, const std::string& drive,
                          long long total) {
    std::string text = "byte " + std::to_string(inPartition);
    if (total >= 0) text += " of " + std::to_string(total);
    return text + " of the partition (" + DriveByte(partitionStart + inPartition, drive) + ")";
}

std::string DriveByte(long long onDrive, const std::string& drive) {
    return "byte " + std::to_string(onDrive) + " of " + drive;
}

std::string EscapeControls(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // U+0080 to U+009F, the C1 controls, as UTF-8 encodes them.
        const bool c1 = c == 0xc2 && i + 1 < text.size() &&
                        (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80;
        if (c >= 0x20 && c != 0x7f && !c1) {
            out += static_cast<char>(c);
            continue;
        }
        const size_t bytes = c1 ? 2 : 1;
        for (size_t k = 0; k < bytes; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
        i += bytes - 1;
    }
    return out;
}

std::string ErrnoText(int err) {
    char buf[128];
    // The GNU strerror_r returns the text, which may or may not be in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    // Copies the text before buf goes away.
    return text ? text : "unknown error";
}

}  // namespace platform
