// fuzz_seeds DIR: writes the seeds of the item kinds a tree on this machine cannot hold, made with
// the end-to-end tests' stream builder (tests/support/StreamBuilder.h), as the record streams the
// job targets read (the format without checksums, behind no file header): DIR/stream/<kind>, the
// same behind the rerun target's three-byte prefix in DIR/rerun/<kind>, and whole jobs' message
// sequences for the controller target in DIR/controller/<job>. scripts/fuzz.sh runs it.
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "FsrRecords.h"
#include "PipelineBuffer.h"
#include "RKFileHeader.h"
#include "StreamBuilder.h"
#include "pipeline/ArchiveFormat.h"
#include "pipeline/IndexHeader.h"

namespace {

constexpr uint32_t kWindowsOsType = 2;

bool put(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

// One stream of a Windows backup stream: its 20-byte header (little-endian), name and payload.
std::string winStream(uint32_t id, const std::string& name, const std::string& payload) {
    std::string s(20, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(id >> (8 * i));
    for (int i = 0; i < 8; ++i) s[8 + i] = static_cast<char>(static_cast<uint64_t>(payload.size()) >> (8 * i));
    for (int i = 0; i < 4; ++i) s[16 + i] = static_cast<char>(static_cast<uint32_t>(name.size()) >> (8 * i));
    return s + name + payload;
}

// A Windows client's file: a security stream, the data stream cut over two records and an
// alternate data stream.
void windowsFile(StreamBuilder& s, const std::string& name, const std::string& data) {
    const std::string stream =
        winStream(3, "", "SECURITY") + winStream(1, "", data) + winStream(4, std::string(":\0s\0", 4), "alternate");
    RKFileHeader h = StreamBuilder::fileHeader(name, S_IFREG | 04644, stream.size());
    h.h_ostype = kWindowsOsType;
    const size_t cut = 20 + 8 + 20 + data.size() / 2;
    s.item(name).header(h).data(stream.substr(0, cut)).data(stream.substr(cut)).eof();
}

// A macOS item: data fork, resource fork and the 92-byte attribute block (60 bytes of extra
// information, 32 of Finder information) in one stream.
void macFile(StreamBuilder& s, const std::string& name) {
    const std::string data(60, 'd'), resource(30, 'R'), extra(60, 'e'), finder(32, 'F');
    const std::string stream = data + resource + extra + finder;
    RKFileHeader h = StreamBuilder::fileHeader(name, S_IFREG | 0640, stream.size());
    h.h_hfsflags[0] = 0x2;
    h.h_offset = data.size();
    s.item(name).header(h).data(stream.substr(0, 70)).data(stream.substr(70)).eof();
}

// A container file whose data two extents then overwrite in part.
void containerWithExtents(StreamBuilder& s) {
    RKFileHeader c = StreamBuilder::fileHeader("/src/big.img", S_IFREG | 0644, 12);
    c.h_flags = RKF_CONTAINER_FILE;
    s.item("/src/big.img").header(c).indexHeader({{INDEX_META_EXTENT_COUNT, "2"}}).data("CCCCCCCCCCCC").eof();
    const char* parts[] = {"xxxx", "yyyy"};
    for (int n = 0; n < 2; ++n) {
        const std::string real = "/src/big.img/" + std::to_string(n);
        RKFileHeader e = StreamBuilder::fileHeader("/src/big.img-extent", S_IFREG | 0644, 4);
        e.h_flags = RKF_LONG_PATH | RKF_EXTENT;
        e.h_offset = 4u * n;
        s.item(real).header(e).indexHeader({{INDEX_META_REAL_PATH, real}}).data(parts[n]).eof();
    }
}

void folder(StreamBuilder& s, const std::string& name) {
    s.item(name).header(StreamBuilder::fileHeader(name, S_IFDIR | 0755)).eof();
}

struct Kind {
    const char* name;
    std::function<void(StreamBuilder&)> build;
};

const std::vector<Kind> kKinds = {
    {"stub-copy-and-link-group",
     [](StreamBuilder& s) {
         folder(s, "/src");
         s.item("/src/stub").preHeader(FSR_PREHDR_FIRST | FSR_PREHDR_TAKE_NAME, 0, "/src/stub");
         s.header(StreamBuilder::fileHeader("/src/stub", S_IFREG | 0644, 10)).data("stub data\n").eof();
         s.item("/src/next").preHeader(FSR_PREHDR_TAKE_NAME, 0, "/src/copy");
         s.header(StreamBuilder::fileHeader("/src/next", S_IFREG | 0644, 5)).data("next\n").eof();
         s.item("/src/a").preHeader(FSR_PREHDR_FIRST | FSR_PREHDR_HLINK_MEMBER, 0, "/src/a");
         RKFileHeader a = StreamBuilder::fileHeader("/src/a", S_IFREG | 0644, 7);
         a.h_nlink = 2;
         s.header(a).data("linked\n").eof();
         s.item("/src/last").preHeader(FSR_PREHDR_HLINK_MEMBER, 0, "/src/b");
         s.header(StreamBuilder::fileHeader("/src/last", S_IFREG | 0644, 5)).data("last\n").eof();
     }},
    {"windows-file", [](StreamBuilder& s) { windowsFile(s, "\\src\\doc.txt", "windows data\n"); }},
    {"windows-paths",
     [](StreamBuilder& s) {
         windowsFile(s, "C:\\dir\\f.txt", "on a drive\n");
         windowsFile(s, "\\\\srv\\share\\g.txt", "on a share\n");
     }},
    {"windows-bad-stream",
     [](StreamBuilder& s) {
         const std::string stream = winStream(12, "", "what is this");
         RKFileHeader h = StreamBuilder::fileHeader("\\src\\bad.txt", S_IFREG | 0644, stream.size());
         h.h_ostype = kWindowsOsType;
         s.item("\\src\\bad.txt").header(h).data(stream).eof();
     }},
    {"mac-forks",
     [](StreamBuilder& s) {
         folder(s, "/src");
         macFile(s, "/src/mac");
     }},
    {"silo-path", [](StreamBuilder& s) { s.regularFile("/lib/FLEET_abc/V_12/MPATHID_7/x/y", "silo data\n"); }},
    {"hsm-stub",
     [](StreamBuilder& s) {
         folder(s, "/src");
         RKFileHeader h = StreamBuilder::fileHeader("/src/stubbed", S_IFREG | 0644, 9);
         h.h_flags = RKF_HSM_STUB;
         s.item("/src/stubbed").header(h).data("stub-data").eof();
         RKFileHeader w = StreamBuilder::fileHeader("/src/with-data", S_IFREG | 0644, 9);
         w.h_flags = RKF_HSM_STUB | RKF_STUB_WITH_DATA;
         s.item("/src/with-data").header(w).data("stub-data").eof();
     }},
    {"extents", [](StreamBuilder& s) { containerWithExtents(s); }},
    {"symlink-and-nodes",
     [](StreamBuilder& s) {
         folder(s, "/src");
         s.item("/src/l").header(StreamBuilder::fileHeader("/src/l", S_IFLNK | 0777, 1)).data("t").eof();
         s.item("/src/p").header(StreamBuilder::fileHeader("/src/p", S_IFIFO | 0640)).eof();
         s.item("/src/f").header(StreamBuilder::fileHeader("/src/f", S_IFREG | 0600, 2)).data("ab").eof();
     }},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: fuzz_seeds DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    for (const char* sub : {"/stream", "/rerun"}) ::mkdir((dir + sub).c_str(), 0755);
    for (const Kind& k : kKinds) {
        StreamBuilder s(1);
        k.build(s);
        s.closeAfile();
        const std::vector<unsigned char>& b = s.bytes();
        if (b.size() < ARCHIVE_FILE_HEADER_SIZE) return 1;
        const std::string records(b.begin() + ARCHIVE_FILE_HEADER_SIZE, b.end());
        // The rerun target: read whole, then met again by a job that overwrites unconditionally.
        if (!put(dir + "/stream/" + k.name, records) ||
            !put(dir + "/rerun/" + k.name, std::string("\x01\x00\x00", 3) + records)) {
            perror(k.name);
            return 1;
        }
    }
    return 0;
}
