#include "app/sleep_inhibitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "disk/disk_record.h"
#include "platform/kernel/report.h"

namespace {

// At most this many dumps are named in the reason; the rest are counted.
constexpr int kNamedDumps = 3;
// How long a logind that is slow to answer may hold up Execute.
constexpr uint64_t kCallTimeoutMicroseconds = 3 * 1000 * 1000;

int g_lockFd = -1;

std::string NameDump(const CDumpJob* job) {
    char text[160];
    std::snprintf(text, sizeof text, "%s partition %u onto %s partition %u",
                  job->GetSrcDisk()->GetDisplayName(),
                  static_cast<unsigned>(job->GetSrcPart()->PartitionNumber),
                  job->GetDstDisk()->GetDisplayName(),
                  static_cast<unsigned>(job->GetDstPart()->PartitionNumber));
    return text;
}

// Asks logind for a blocking lock; the descriptor it hands out is the lock.
// Returns it, or -1 with *why saying what failed.
int RequestLock(const std::string& reason, std::string* why) {
    sd_bus* bus = nullptr;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int fd = -1;
    int r = sd_bus_open_system(&bus);
    if (r >= 0)
        r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1",
                                           "/org/freedesktop/login1",
                                           "org.freedesktop.login1.Manager", "Inhibit");
    if (r >= 0)
        r = sd_bus_message_append(call, "ssss", "sleep:idle", "Pelmo", reason.c_str(), "block");
    if (r >= 0) r = sd_bus_call(bus, call, kCallTimeoutMicroseconds, &error, &reply);
    int received = -1;
    if (r >= 0) r = sd_bus_message_read(reply, "h", &received);
    // The reply owns the descriptor it carries: keep a copy of our own.
    if (r >= 0) {
        fd = fcntl(received, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) r = -errno;
    }
    if (r < 0)
        *why =
            sd_bus_error_is_set(&error) && error.message ? error.message : platform::ErrnoText(-r);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_flush_close_unref(bus);
    return fd;
}

}  // namespace

std::string DescribeBatch(const COwnedList<CDumpJob>& queue) {
    const int count = queue.GetCount();
    std::string text = "Dumping ";
    if (count > 1) text += std::to_string(count) + " partitions: ";
    int named = 0;
    for (auto* node = queue.GetHead(); node; node = queue.GetNext(node)) {
        if (named == kNamedDumps) {
            text += ", and " + std::to_string(count - named) + " more";
            break;
        }
        if (named != 0) text += ", ";
        text += NameDump(node->GetPayload());
        ++named;
    }
    return text;
}

void HoldSleepInhibitor(const COwnedList<CDumpJob>& queue) {
    if (g_lockFd >= 0 || queue.GetCount() == 0) return;
    std::string why;
    g_lockFd = RequestLock(DescribeBatch(queue), &why);
    if (g_lockFd < 0)
        platform::ReportNote(
            "no lock against suspend for this batch: logind did not give one (%s); the dumps "
            "run all the same, but the machine may sleep during them",
            why.c_str());
}

void ReleaseSleepInhibitor() {
    if (g_lockFd < 0) return;
    close(g_lockFd);
    g_lockFd = -1;
}

bool SleepInhibitorHeld() {
    return g_lockFd >= 0;
}
