/*
 * Makes disk images for tests, fills and partitions them, and reads back their bytes and their
 * partition table. An image is created at its full size, filled with a seeded pattern and then
 * handed to sfdisk, in that order. For checking, sfdisk's JSON output is parsed into a small tree,
 * from which the fields the tests need are copied into an SfdiskTable. Failures come back as
 * false, an empty buffer or a table whose ok is false.
 */
#include "tests/support/disk_images.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "tests/support/programs.h"

namespace pelmo_test {

// ---- TempDir ---------------------------------------------------------------

TempDir::TempDir() {
    char templ[] = "/tmp/pelmo-test-XXXXXX";
    // If no directory could be made the path stays empty, and the destructor then removes nothing.
    if (mkdtemp(templ)) m_path = templ;
}

TempDir::~TempDir() {
    if (m_path.empty()) return;
    // FTW_DEPTH visits the contents before their directory, so each directory is empty when its
    // turn comes. FTW_PHYS removes symbolic links themselves and does not follow them. A remove
    // that fails returns nonzero, which ends the walk.
    nftw(
        m_path.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS | FTW_MOUNT);  // never into a file system mounted inside
}

// ---- Files -----------------------------------------------------------------

bool MakeImage(const std::string& path, uint64_t bytes) {
    // Truncating first drops any old contents, so the file that ftruncate then extends reads as
    // zeros throughout.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    // The close stands first so that it also runs when ftruncate failed.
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
        // Zero means the end of the file. A range that reaches past it ends the loop short and
        // makes the result false.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done == length;
}

std::vector<uint8_t> ReadBytes(const std::string& path, uint64_t offset, size_t length) {
    std::vector<uint8_t> out(length);
    // A partial read is dropped whole, so callers see either the full length or an empty vector.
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
    // The data is synced only after a complete transfer, and an error found by fsync or close also
    // makes the result false.
    bool ok = done == length && fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

std::vector<uint8_t> Pattern(size_t length, uint32_t seed) {
    std::vector<uint8_t> out(length);
    // The steps below would keep a state of zero at zero for ever; the added constant keeps seed 0
    // away from that.
    uint32_t x = seed * 2654435761u + 0x9E3779B9u;
    for (size_t i = 0; i < length; ++i) {
        // Each state follows from the one before, so with the same seed a shorter pattern is the
        // beginning of a longer one. The sequence starts anew on each call, whatever offset
        // FillPattern writes it to.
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

bool MakePatternedImage(const std::string& path, uint64_t bytes, uint32_t seed,
                        const std::string& script) {
    // The table has to come last, because the pattern starts at byte 0 and would overwrite it.
    return MakeImage(path, bytes) && FillPattern(path, 0, bytes, seed) && RunSfdisk(path, script);
}

bool RunSfdisk(const std::string& path, const std::string& script) {
    return RunProgram({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", path}, script) == 0;
}

// ---- A small JSON reader, enough for sfdisk's output -----------------------

namespace {

// One node for every kind of value; only the member that belongs to kind is filled. Reading
// another one gives its default, such as 0 for the number of a string.
struct Json {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool boolean = false;
    uint64_t number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> fields;

    // Gives null for a missing name, and also for a node that is not an object, since its map is
    // empty.
    const Json* Field(const std::string& name) const {
        auto it = fields.find(name);
        return it == fields.end() ? nullptr : &it->second;
    }
};

// A recursive-descent reader that moves m_pos through the text. It holds the text by reference, so
// the string must outlive it. After a failure the output may be partly filled.
class JsonReader {
  public:
    explicit JsonReader(const std::string& s) : m_s(s) {}

    bool Parse(Json* out) {
        if (!Value(out, 0)) return false;
        // Only white space may follow the value; other text makes the parse fail.
        Skip();
        return m_pos == m_s.size();
    }

  private:
    void Skip() {
        while (m_pos < m_s.size() && strchr(" \t\r\n", m_s[m_pos])) ++m_pos;
    }
    // Skips white space first, and steps past the character only when it matches, so a caller can
    // go on to try something else.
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
                // Apart from n and t the escaped character stands for itself, which covers quotes
                // and backslashes.
                c = e == 'n' ? '\n' : e == 't' ? '\t' : e;
            }
            out->push_back(c);
        }
        return Eat('"');
    }
    bool Value(Json* out, int depth) {
        // Limits the recursion: the outermost value has depth 0, and a value nested more than 32
        // levels below it fails the parse.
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
                // When a key appears twice, the later value replaces the earlier.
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
            // Builds the value digit by digit: 2048 goes through 2, 20 and 204. In 1.5 the reading
            // stops at the point, and the caller then fails on what is left.
            while (m_pos < m_s.size() && m_s[m_pos] >= '0' && m_s[m_pos] <= '9')
                out->number = out->number * 10 + static_cast<uint64_t>(m_s[m_pos++] - '0');
            return true;
        }
        for (const char* word : {"true", "false", "null"}) {
            size_t n = strlen(word);
            // compare cuts the range at the end of the text, so a word broken off there does not
            // match and nothing is read past it.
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
    // Each early return leaves ok at its initial false.
    if (RunProgram({"sfdisk", "--json", path}, "", &text) != 0) return table;
    Json root;
    if (!JsonReader(text).Parse(&root)) return table;
    const Json* pt = root.Field("partitiontable");
    if (!pt) return table;
    if (const Json* v = pt->Field("label")) table.label = v->text;
    if (const Json* v = pt->Field("id")) table.id = v->text;
    // A field that sfdisk leaves out keeps its default, here 512, and for bootable below false.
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
    // A table without partitions is a success too, with an empty list.
    table.ok = true;
    return table;
}

}  // namespace pelmo_test
