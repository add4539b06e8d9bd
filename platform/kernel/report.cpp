/*
 * Formats a reason into one bounded line and hands it to the installed sink, or to standard error
 * when none is set; one mutex covers both replacing and calling the sink.
 */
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

}  // namespace

void ReportReason(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    // Keeps at most 1023 bytes; the newline is added later, so a cut line still ends with one.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    for (char* p = text; *p; ++p)
        if (*p == '\n' || *p == '\r') *p = ' ';
    {
        std::lock_guard<std::mutex> lock(g_sinkMutex);
        if (g_sink) {
            // Runs with the mutex held: a sink must not call ReportReason or SetReasonSink.
            g_sink(text);
            return;
        }
    }
    std::string line = std::string("pelmo: ") + text + "\n";
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        // Any other failure drops the rest of the line silently.
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void SetReasonSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    // An empty function brings back standard error.
    g_sink = std::move(sink);
}

std::string ErrnoText(int err) {
    char buf[128];
    // The GNU strerror_r returns the text, which may or may not be in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    // Copies the text before buf goes away.
    return text ? text : "unknown error";
}

}  // namespace platform
