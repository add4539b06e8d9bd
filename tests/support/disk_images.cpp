#include "tests/support/disk_images.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

namespace pelmo_test {

// ---- TempDir ---------------------------------------------------------------

TempDir::TempDir() {
    char templ[] = "/tmp/pelmo-test-XXXXXX";
    if (mkdtemp(templ)) m_path = templ;
}

TempDir::~TempDir() {
    if (m_path.empty()) return;
    nftw(
        m_path.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS | FTW_MOUNT);  // never into a file system mounted inside
}

// ---- Files -----------------------------------------------------------------

bool MakeImage(const std::string& path, uint64_t bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    return close(fd) == 0 && ok;
}

bool ReadBytes(const std::string& path, uint64_t offset, void* buffer, size_t length) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, static_cast<char*>(buffer) + done, length - done,
                          static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done == length;
}

std::vector<uint8_t> ReadBytes(const std::string& path, uint64_t offset, size_t length) {
    std::vector<uint8_t> out(length);
    if (!ReadBytes(path, offset, out.data(), length)) out.clear();
    return out;
}

bool WriteBytes(const std::string& path, uint64_t offset, const void* buffer, size_t length) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < length) {
        ssize_t n = pwrite(fd, static_cast<const char*>(buffer) + done, length - done,
                           static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bool ok = done == length && fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

std::vector<uint8_t> Pattern(size_t length, uint32_t seed) {
    std::vector<uint8_t> out(length);
    uint32_t x = seed * 2654435761u + 0x9E3779B9u;
    for (size_t i = 0; i < length; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<uint8_t>(x);
    }
    return out;
}

bool FillPattern(const std::string& path, uint64_t offset, size_t length, uint32_t seed) {
    std::vector<uint8_t> data = Pattern(length, seed);
    return WriteBytes(path, offset, data.data(), data.size());
}

// ---- Programs --------------------------------------------------------------

int RunProgram(const std::vector<std::string>& argv, const std::string& input, std::string* output,
               bool quiet) {
    if (argv.empty()) return -1;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (devnull >= 0 && !output) dup2(devnull, 1);
        if (devnull >= 0 && quiet) dup2(devnull, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        return -1;
    }
    // Feed the input from a thread so a program that writes a lot before
    // reading everything cannot deadlock against us.
    std::thread feeder([fd = in[1], &input] {
        size_t done = 0;
        while (done < input.size()) {
            ssize_t n = write(fd, input.data() + done, input.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        close(fd);
    });
    char buf[4096];
    for (;;) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (output) output->append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    feeder.join();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool IsRoot() {
    return geteuid() == 0;
}

bool RunSfdisk(const std::string& path, const std::string& script) {
    return RunProgram({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", path}, script) == 0;
}

// ---- A small JSON reader, enough for sfdisk's output -----------------------

namespace {

struct Json {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool boolean = false;
    uint64_t number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> fields;

    const Json* Field(const std::string& name) const {
        auto it = fields.find(name);
        return it == fields.end() ? nullptr : &it->second;
    }
};

class JsonReader {
  public:
    explicit JsonReader(const std::string& s) : m_s(s) {}

    bool Parse(Json* out) {
        if (!Value(out, 0)) return false;
        Skip();
        return m_pos == m_s.size();
    }

  private:
    void Skip() {
        while (m_pos < m_s.size() && strchr(" \t\r\n", m_s[m_pos])) ++m_pos;
    }
    bool Eat(char c) {
        Skip();
        if (m_pos < m_s.size() && m_s[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }
    bool Str(std::string* out) {
        if (!Eat('"')) return false;
        while (m_pos < m_s.size() && m_s[m_pos] != '"') {
            char c = m_s[m_pos++];
            if (c == '\\' && m_pos < m_s.size()) {
                char e = m_s[m_pos++];
                c = e == 'n' ? '\n' : e == 't' ? '\t' : e;
            }
            out->push_back(c);
        }
        return Eat('"');
    }
    bool Value(Json* out, int depth) {
        if (depth > 32) return false;
        Skip();
        if (m_pos >= m_s.size()) return false;
        char c = m_s[m_pos];
        if (c == '{') {
            ++m_pos;
            out->kind = Json::Object;
            if (Eat('}')) return true;
            do {
                std::string key;
                Json value;
                if (!Str(&key) || !Eat(':') || !Value(&value, depth + 1)) return false;
                out->fields[key] = std::move(value);
            } while (Eat(','));
            return Eat('}');
        }
        if (c == '[') {
            ++m_pos;
            out->kind = Json::Array;
            if (Eat(']')) return true;
            do {
                Json value;
                if (!Value(&value, depth + 1)) return false;
                out->items.push_back(std::move(value));
            } while (Eat(','));
            return Eat(']');
        }
        if (c == '"') {
            out->kind = Json::String;
            return Str(&out->text);
        }
        if (c >= '0' && c <= '9') {
            out->kind = Json::Number;
            while (m_pos < m_s.size() && m_s[m_pos] >= '0' && m_s[m_pos] <= '9')
                out->number = out->number * 10 + static_cast<uint64_t>(m_s[m_pos++] - '0');
            return true;
        }
        for (const char* word : {"true", "false", "null"}) {
            size_t n = strlen(word);
            if (m_s.compare(m_pos, n, word) == 0) {
                m_pos += n;
                out->kind = word[0] == 'n' ? Json::Null : Json::Bool;
                out->boolean = word[0] == 't';
                return true;
            }
        }
        return false;
    }

    const std::string& m_s;
    size_t m_pos = 0;
};

}  // namespace

SfdiskTable SfdiskJson(const std::string& path) {
    SfdiskTable table;
    std::string text;
    if (RunProgram({"sfdisk", "--json", path}, "", &text) != 0) return table;
    Json root;
    if (!JsonReader(text).Parse(&root)) return table;
    const Json* pt = root.Field("partitiontable");
    if (!pt) return table;
    if (const Json* v = pt->Field("label")) table.label = v->text;
    if (const Json* v = pt->Field("id")) table.id = v->text;
    if (const Json* v = pt->Field("sectorsize")) table.sectorSize = v->number;
    if (const Json* parts = pt->Field("partitions")) {
        for (const Json& p : parts->items) {
            SfdiskPartition part;
            if (const Json* v = p.Field("node")) part.node = v->text;
            if (const Json* v = p.Field("start")) part.start = v->number;
            if (const Json* v = p.Field("size")) part.size = v->number;
            if (const Json* v = p.Field("type")) part.type = v->text;
            if (const Json* v = p.Field("bootable")) part.bootable = v->boolean;
            table.partitions.push_back(part);
        }
    }
    table.ok = true;
    return table;
}

// ---- Loop devices ----------------------------------------------------------

namespace {

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Waits up to about five seconds for `done` to become true.
template <typename F>
bool WaitFor(F done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

std::vector<std::string> PartitionNames(const std::string& disk) {
    // /sys/block/loopN/loopNpM for every partition the kernel knows.
    std::vector<std::string> names;
    std::string dir = "/sys/block/" + disk;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.compare(0, disk.size(), disk) == 0 && n.size() > disk.size() + 1 &&
            n[disk.size()] == 'p')
            names.push_back(n);
    }
    closedir(d);
    return names;
}

// Detaches the loop device and waits for its partition nodes to go.
void Detach(const std::string& node, const std::string& name) {
    RunProgram({"partx", "-d", node}, "", nullptr, true);
    RunProgram({"losetup", "-d", node});
    WaitFor([&] {
        if (!PartitionNames(name).empty()) return false;
        DIR* d = opendir("/dev");
        if (!d) return true;
        bool any = false;
        std::string prefix = name + "p";
        while (dirent* e = readdir(d))
            if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) any = true;
        closedir(d);
        return !any;
    });
}

// Adds the partition nodes of a freshly attached device and waits for them.
void AddPartitions(const std::string& node, const std::string& name) {
    // The kernel may or may not scan the table itself; partx adds whatever is
    // missing (it fails harmlessly when there is no table or nothing to add).
    RunProgram({"partx", "-a", node}, "", nullptr, true);
    WaitFor([&] {
        for (const std::string& p : PartitionNames(name))
            if (!Exists("/dev/" + p)) return false;
        return true;
    });
}

}  // namespace

LoopDevice::LoopDevice(const std::string& image, unsigned sectorSize, uint64_t offset,
                       uint64_t sizeLimit) {
    std::vector<std::string> argv = {"losetup", "-f", "--show"};
    if (sectorSize) {
        argv.push_back("--sector-size");
        argv.push_back(std::to_string(sectorSize));
    }
    if (offset) {
        argv.push_back("--offset");
        argv.push_back(std::to_string(offset));
    }
    if (sizeLimit) {
        argv.push_back("--sizelimit");
        argv.push_back(std::to_string(sizeLimit));
    }
    argv.push_back(image);
    std::string out;
    if (RunProgram(argv, "", &out) != 0) return;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    if (out.compare(0, 9, "/dev/loop") != 0) return;
    m_node = out;
    AddPartitions(m_node, Name());
}

LoopDevice::~LoopDevice() {
    if (m_node.empty()) return;
    Detach(m_node, Name());
}

bool LoopDevice::Reattach(const std::string& image) {
    if (m_node.empty()) return false;
    const std::string node = m_node, name = Name();
    Detach(node, name);
    m_node.clear();
    // A detach that is still finishing leaves the node busy for a moment;
    // a node that stays busy has been taken by someone else and is left alone.
    if (!WaitFor([&] { return RunProgram({"losetup", node, image}, "", nullptr, true) == 0; }))
        return false;
    m_node = node;
    AddPartitions(m_node, name);
    return true;
}

std::string LoopDevice::Name() const {
    return m_node.empty() ? "" : m_node.substr(5);
}

std::string LoopDevice::PartitionNode(unsigned n) const {
    return m_node + "p" + std::to_string(n);
}

Mount::Mount(const std::string& device, const std::string& options) {
    std::vector<std::string> argv = {"mount"};
    if (!options.empty()) {
        argv.push_back("-o");
        argv.push_back(options);
    }
    argv.push_back(device);
    argv.push_back(m_dir.Path());
    m_mounted = RunProgram(argv, "", nullptr, true) == 0;
}

Mount::~Mount() {
    if (!m_mounted) return;
    if (RunProgram({"umount", m_dir.Path()}, "", nullptr, true) != 0)
        RunProgram({"umount", "-l", m_dir.Path()}, "", nullptr, true);
}

}  // namespace pelmo_test
