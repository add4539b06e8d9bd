#include "platform/kernel/report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

std::mutex g_sinkMutex;
std::function<void(const std::string&)> g_sink;
unsigned g_reasonCount = 0;
std::string g_lastReason;
bool g_holding = false;
std::string g_held;  // the lines held back, each with its newline

// The status line shown now at the foot of standard error; empty when none.
std::mutex g_lineMutex;
std::string g_statusLine;

void WriteAll(const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// The text in one write: the status line erased first and drawn again
// after it, when one is shown.
void WriteAboveStatusLine(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_lineMutex);
    if (g_statusLine.empty()) {
        WriteAll(text);
        return;
    }
    WriteAll("\r\033[K" + text + g_statusLine);
}

}  // namespace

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
    WriteAboveStatusLine(text);
}

unsigned ReasonsReported() {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    return g_reasonCount;
}

std::string LastReason() {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    return g_lastReason;
}

void ReportReason(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    for (char* p = text; *p; ++p)
        if (*p == '\n' || *p == '\r') *p = ' ';
    {
        std::lock_guard<std::mutex> lock(g_sinkMutex);
        ++g_reasonCount;
        g_lastReason = text;
        if (g_sink) {
            g_sink(text);
            return;
        }
        if (g_holding) {
            g_held += std::string("pelmo: ") + text + "\n";
            return;
        }
    }
    WriteAboveStatusLine(std::string("pelmo: ") + text + "\n");
}

void HoldReasons(bool hold) {
    {
        std::lock_guard<std::mutex> lock(g_sinkMutex);
        g_holding = hold;
    }
    if (!hold) ReleaseReasons();
}

std::string TakeHeldReasons() {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    std::string lines;
    lines.swap(g_held);
    return lines;
}

void ReleaseReasons() {
    const std::string lines = TakeHeldReasons();
    if (!lines.empty()) WriteAboveStatusLine(lines);
}

void SetReasonSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    g_sink = std::move(sink);
}

std::string ErrnoText(int err) {
    char buf[128];
    // The GNU strerror_r returns the text, which may or may not be in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return text ? text : "unknown error";
}

}  // namespace platform
