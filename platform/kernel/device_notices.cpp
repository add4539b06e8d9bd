#include "platform/kernel/device_notices.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

// The initial user namespace has this fixed inode number; the kernel sends
// its device notices only to sockets of network namespaces that belong to it.
constexpr const char kInitialUserNamespace[] = "user:[4026531837]";

std::mutex g_noticeMutex;
int g_socket = -2;  // -2: not tried yet
uint64_t g_noticeCount = 0;
// The names of the latest notices: notice number n (counted from 1) is kept
// at n % kKept while it is among the last kKept. Before g_unknownUpTo, a
// notice may have been lost.
constexpr uint64_t kKept = 256;
std::string g_names[kKept];
uint64_t g_unknownUpTo = 0;
std::atomic<bool> g_useNotices{true};

bool InInitialUserNamespace() {
    char link[64] = {};
    const ssize_t n = readlink("/proc/self/ns/user", link, sizeof link - 1);
    return n > 0 && strcmp(link, kInitialUserNamespace) == 0;
}

int OpenNoticeSocket() {
    if (!InInitialUserNamespace()) return -1;
    const int fd =
        socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return -1;
    // Room for a burst (a loop device with many partitions) between looks.
    const int size = 1 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_nl addr;
    memset(&addr, 0, sizeof addr);
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = 1;  // the kernel's own notices
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// "ACTION@DEVPATH\0KEY=VALUE\0...": an added or changed block device, and
// its name.
bool AboutBlockDevice(const char* msg, size_t len, std::string* name) {
    const bool addOrChange = strncmp(msg, "add@", 4) == 0 || strncmp(msg, "change@", 7) == 0;
    if (!addOrChange) return false;
    bool block = false;
    for (size_t i = 0; i < len;) {
        const char* field = msg + i;
        const size_t n = strnlen(field, len - i);
        if (n == 15 && memcmp(field, "SUBSYSTEM=block", 15) == 0) block = true;
        if (n > 8 && memcmp(field, "DEVNAME=", 8) == 0) name->assign(field + 8, n - 8);
        i += n + 1;
    }
    return block;
}

}  // namespace

int DeviceNoticeFd() {
    if (!g_useNotices) return -1;
    std::lock_guard<std::mutex> lock(g_noticeMutex);
    if (g_socket == -2) g_socket = OpenNoticeSocket();
    return g_socket;
}

uint64_t ReadDeviceNotices() {
    std::lock_guard<std::mutex> lock(g_noticeMutex);
    if (g_socket < 0) return g_noticeCount;
    char msg[8192];
    for (;;) {
        const ssize_t n = recv(g_socket, msg, sizeof msg - 1, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ENOBUFS) {
            // Some were lost: as if one had been about some block device.
            g_unknownUpTo = ++g_noticeCount;
            continue;
        }
        if (n <= 0) break;
        msg[n] = '\0';
        std::string name;
        if (!AboutBlockDevice(msg, static_cast<size_t>(n), &name)) continue;
        g_names[++g_noticeCount % kKept] = name;
        if (name.empty()) g_unknownUpTo = g_noticeCount;
    }
    return g_noticeCount;
}

bool NoticedDevicesSince(uint64_t since, std::vector<std::string>* names) {
    std::lock_guard<std::mutex> lock(g_noticeMutex);
    if (g_unknownUpTo > since || g_noticeCount - since > kKept) return false;
    for (uint64_t n = since + 1; n <= g_noticeCount; ++n) names->push_back(g_names[n % kKept]);
    return true;
}

uint64_t PartitionTableDigest() {
    const int fd = open("/proc/partitions", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    uint64_t digest = 1469598103934665603ull;  // FNV-1a
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        for (ssize_t i = 0; i < n; ++i)
            digest = (digest ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
    close(fd);
    return digest;
}

void UseDeviceNotices(bool use) {
    g_useNotices = use;
}

}  // namespace platform
