// The item kinds a tree on this machine cannot hold, and the ways a controller names the items to
// read, end to end: each archive is written into a real store (the checked format, afiles.tab)
// through the store's own writers, restored through the host program and checked against what the
// records say; each row restores its kind whole once and meets one of its errors once.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ByteOrder.h"
#include "E2eRestoreFixture.h"
#include "PipelineBuffer.h"
#include "RKFileHeader.h"
#include "StreamBuilder.h"
#include "pipeline/IndexHeader.h"

namespace {

constexpr uint32_t kWindowsOsType = 2;
constexpr time_t kNewer = 2000000000;  // after every archived time

// One stream of a Windows backup stream: its 20-byte header (little-endian), name and payload.
std::string winStream(uint32_t id, const std::string& name, const std::string& payload) {
    std::string s(20, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(id >> (8 * i));
    for (int i = 0; i < 8; ++i) s[8 + i] = static_cast<char>(static_cast<uint64_t>(payload.size()) >> (8 * i));
    for (int i = 0; i < 4; ++i) s[16 + i] = static_cast<char>(static_cast<uint32_t>(name.size()) >> (8 * i));
    return s + name + payload;
}

// A file of a Windows client: a security stream, the data stream and an alternate data stream,
// the data cut over two buffers inside the data stream.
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
const std::string kDataFork(600, 'd'), kResourceFork(308, 'R'), kExtraInfo(60, 'e'), kFinderInfo(32, 'F');
void macFile(StreamBuilder& s, const std::string& name) {
    const std::string stream = kDataFork + kResourceFork + kExtraInfo + kFinderInfo;
    RKFileHeader h = StreamBuilder::fileHeader(name, S_IFREG | 0640, stream.size());
    h.h_hfsflags[0] = 0x2;
    h.h_offset = kDataFork.size();
    s.item(name).header(h).data(stream.substr(0, 700)).data(stream.substr(700)).eof();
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

struct Held {
    bool there = false;
    std::string content;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    ino_t inode = 0;
};
Held heldAt(const std::string& path) {
    Held h;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return h;
    h.there = true;
    h.mode = st.st_mode & 07777;
    h.uid = st.st_uid;
    h.gid = st.st_gid;
    h.inode = st.st_ino;
    if (S_ISREG(st.st_mode)) h.content = E2eReadFile(path);
    return h;
}

// One job of a row: the archive, what stands in the destination first, the host's switches, and
// what it must leave.
struct KindJob {
    std::function<void(StreamBuilder&)> archive;  // null: the row's packed tree
    std::function<void(const std::string& dest)> plant;
    std::vector<std::string> args;  // "{dest}" and "{tree}" stand for this job's folders
    std::function<void(const std::string& dest, const std::map<std::string, int>& lines)> check;
    bool fullSuccess = true;  // exit status 0; else 1 or 2 (items failed, none crashed)
    // Written with the format-1 writer as it stands: hand-made damage (an index entry where no
    // item starts) that the store's writers would not write.
    bool damaged = false;
    // A line the engine's log must hold (the job's settings log at detail level 2): the request
    // the controller named the items with.
    std::string logged = std::string();
};

struct KindRow {
    std::string what;
    KindJob restored, error;
};

class ItemKinds : public E2eRestore {
protected:
    // A small tree of every Unix kind fsr-pack writes, for the rows of seek forms.
    void makeSeekTree(const std::string& tree) {
        ASSERT_EQ(0, ::mkdir(tree.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir((tree + "/sub").c_str(), 0750));
        std::ofstream(tree + "/a") << "first file\n";
        std::ofstream(tree + "/sub/b") << "second file\n";
        std::ofstream(tree + "/sub/linked") << "two names\n";
        ASSERT_EQ(0, ::link((tree + "/sub/linked").c_str(), (tree + "/other-name").c_str()));
        ASSERT_EQ(0, ::symlink("sub/b", (tree + "/link").c_str()));
    }

    void run(const KindRow& row, const KindJob& job, const char* which) {
        SCOPED_TRACE(row.what + ": " + which);
        const std::string tag = std::to_string(++m_case);
        const std::string store = at("store" + tag), dest = at("dest" + tag), tree = at("tree" + tag);
        ASSERT_EQ(0, ::mkdir(store.c_str(), 0700));
        if (job.archive) {
            StreamBuilder s(1);
            job.archive(s);
            s.closeAfile();
            std::string why;
            const bool written = job.damaged ? s.writeTo(store) : s.writeStore(store, &why);
            ASSERT_TRUE(written) << why;
        } else {
            ASSERT_NO_FATAL_FAILURE(makeSeekTree(tree));
            ToolRun p = E2eRun("fsr-pack", {"--store", store, tree});
            ASSERT_EQ(0, p.status) << p.out << p.err;
        }
        ASSERT_EQ(0, ::mkdir(dest.c_str(), 0755));
        if (job.plant) job.plant(dest);
        std::vector<std::string> args{"--dest", dest};
        for (std::string a : job.args) {
            for (const auto& v :
                 {std::make_pair(std::string("{dest}"), dest), std::make_pair(std::string("{tree}"), tree)})
                for (size_t at = a.find(v.first); at != std::string::npos; at = a.find(v.first))
                    a.replace(at, v.first.size(), v.second);
            args.push_back(a);
        }
        std::vector<std::string> all = restoreArgs(args, false);
        all[1] = store;
        ToolRun r = E2eRun("fsr-restore", all, 600);
        expectBystandersUnchanged();
        ASSERT_NE(-1, r.status) << "the job crashed or did not end\n" << E2E_EXPLAIN(r);
        EXPECT_EQ(std::string::npos, r.err.find("Sanitizer")) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("runtime error")) << r.err;
        if (!job.logged.empty()) {
            EXPECT_NE(std::string::npos, lastLog().find(job.logged)) << "the engine never took " << job.logged;
        }
        if (job.fullSuccess) {
            EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
        } else {
            EXPECT_TRUE(r.status == 1 || r.status == 2) << "status " << r.status << "\n" << E2E_EXPLAIN(r);
        }
        // A packed tree lands in the destination under its own name (strip level 2).
        const std::string root = job.archive ? dest : dest + "/tree" + tag;
        if (job.check) {
            const bool before = ::testing::Test::HasFailure();
            job.check(root, lastResults());
            if (!before && ::testing::Test::HasFailure()) ADD_FAILURE() << "--- host ---\n" << E2E_EXPLAIN(r);
        } else {
            ToolRun c = compare(tree, root);
            EXPECT_EQ(0, c.status) << c.out << c.err << E2E_EXPLAIN(r);
        }
    }

    static bool restored(const std::map<std::string, int>& lines, const std::string& name) {
        auto it = lines.find(name);
        return it != lines.end() && E2eRestoredStatus(it->second);
    }
    // A name the job reported on, and not as restored.
    static bool reportedNotRestored(const std::map<std::string, int>& lines, const std::string& name) {
        auto it = lines.find(name);
        return it != lines.end() && !E2eRestoredStatus(it->second);
    }

    int m_case = 0;
};

TEST_F(ItemKinds, EachKindRestoresWholeAndMeetsItsErrorThroughTheHostProgram) {
    const std::string siloMount = at("silo-mount");
    ASSERT_EQ(0, ::mkdir(siloMount.c_str(), 0755));
    // The silo row's job writes below the storage library's mount path, which the test library
    // (built beside the tests) answers from FSR_TEST_SILO_MOUNT.
    jobAreas.push_back(siloMount);
    ::setenv("LD_LIBRARY_PATH", FSR_BINARY_DIR "/tests/libs", 1);
    const std::string config = at("config");
    std::ofstream(config) << "client me id=10\napplication client=10 type=29 instance=0 id=1 backupset=5\n"
                             "backupset id=5 sis=1\n";
    const std::string siloSettings = at("silo-settings");
    std::ofstream(siloSettings) << kSettings << "[Platform]\nsClientName=me\n[ConfigDb]\nsTableFile=" << config << "\n";

    const std::vector<KindRow> rows = {
        {"pre-headers: a stub's copy and the further name of a hard-link group",
         {[](StreamBuilder& s) {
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
          },
          nullptr,
          {"--source", "/src:1"},
          [](const std::string& dest, const std::map<std::string, int>& lines) {
              EXPECT_EQ("stub data\n", heldAt(dest + "/stub").content);
              EXPECT_EQ("stub data\n", heldAt(dest + "/copy").content);
              // A stub's copy is recorded with the item type " DATA" after its name.
              EXPECT_TRUE(restored(lines, dest + "/copy DATA"));
              const Held a = heldAt(dest + "/a"), b = heldAt(dest + "/b");
              EXPECT_EQ("linked\n", a.content);
              EXPECT_TRUE(b.there && a.inode == b.inode) << "the group's further name is not a link of its first";
              EXPECT_TRUE(restored(lines, dest + "/b"));
              EXPECT_EQ("last\n", heldAt(dest + "/last").content);
          }},
         // The further name holds a newer file of the user's: it stays, and no link is made.
         {[](StreamBuilder& s) {
              s.item("/src/a").preHeader(FSR_PREHDR_FIRST | FSR_PREHDR_HLINK_MEMBER, 0, "/src/a");
              s.header(StreamBuilder::fileHeader("/src/a", S_IFREG | 0644, 7)).data("linked\n").eof();
              s.item("/src/last").preHeader(FSR_PREHDR_HLINK_MEMBER, 0, "/src/b");
              s.header(StreamBuilder::fileHeader("/src/last", S_IFREG | 0644, 5)).data("last\n").eof();
          },
          [](const std::string& dest) { ASSERT_TRUE(E2eWriteWithTime(dest + "/b", "user's newer\n", kNewer)); },
          {"--source", "/src:1"},
          [](const std::string& dest, const std::map<std::string, int>& lines) {
              EXPECT_EQ("linked\n", heldAt(dest + "/a").content);
              EXPECT_EQ("user's newer\n", heldAt(dest + "/b").content);
              EXPECT_TRUE(reportedNotRestored(lines, dest + "/b"));
          }}},

        {"Windows backup streams: only the data stream lands in the file, owned by root, mode 0700 without the "
         "set-user-id bit the header carries (a Windows owner is no Unix owner: the file would run as root)",
         {[](StreamBuilder& s) { windowsFile(s, "\\src\\doc.txt", "windows data\n"); },
          nullptr,
          {},
          [](const std::string& dest, const std::map<std::string, int>& lines) {
              const Held h = heldAt(dest + "/src/doc.txt");
              EXPECT_EQ("windows data\n", h.content);
              EXPECT_EQ(0u, h.uid);
              EXPECT_EQ(0u, h.gid);
              EXPECT_EQ(0700u, h.mode) << std::oct << h.mode;
              EXPECT_TRUE(restored(lines, dest + "/src/doc.txt"));
          }},
         // A stream id the format does not have: the item fails and leaves nothing at its name.
         {[](StreamBuilder& s) {
              const std::string stream = winStream(12, "", "what is this");
              RKFileHeader h = StreamBuilder::fileHeader("\\src\\bad.txt", S_IFREG | 0644, stream.size());
              h.h_ostype = kWindowsOsType;
              s.item("\\src\\bad.txt").header(h).data(stream).eof();
          },
          nullptr,
          {},
          [](const std::string& dest, const std::map<std::string, int>& lines) {
              EXPECT_FALSE(heldAt(dest + "/src/bad.txt").there);
              EXPECT_TRUE(reportedNotRestored(lines, dest + "/src/bad.txt"));
          },
          false}},

        {"Windows source paths: a drive letter and a share name take their Unix form",
         {[](StreamBuilder& s) {
              windowsFile(s, "C:\\dir\\f.txt", "on a drive\n");
              windowsFile(s, "\\\\srv\\share\\g.txt", "on a share\n");
          },
          nullptr,
          {},
          [](const std::string& dest, const std::map<std::string, int>&) {
              EXPECT_EQ("on a drive\n", heldAt(dest + "/C:/dir/f.txt").content);
              EXPECT_EQ("on a share\n", heldAt(dest + "/srv/share/g.txt").content);
          }},
         // A name whose Unix form would be longer than 1024 bytes fails; nothing is made for it.
         {[](StreamBuilder& s) { windowsFile(s, "C:" + std::string(1022, 'n'), "too long\n"); },
          nullptr,
          {},
          [](const std::string& dest, const std::map<std::string, int>& lines) {
              EXPECT_FALSE(heldAt(dest + "/C:").there);
              for (const auto& r : lines) EXPECT_FALSE(E2eRestoredStatus(r.second)) << r.first;
              EXPECT_FALSE(lines.empty()) << "the refused item has no result line";
          },
          false}},

        {"macOS forks: the data fork in the file, the rest in its AppleDouble companion",
         {[](StreamBuilder& s) { macFile(s, "/src/mac"); },
          nullptr,
          {"--source", "/src:1"},
          [](const std::string& dest, const std::map<std::string, int>& lines) {
              EXPECT_EQ(kDataFork, heldAt(dest + "/mac").content);
              EXPECT_TRUE(restored(lines, dest + "/mac"));
              const std::string c = heldAt(dest + "/._mac").content;
              ASSERT_EQ(58u + 36 + kResourceFork.size() + 60, c.size());
              EXPECT_EQ(0x00051607u, load_be32(c.data()));
              EXPECT_EQ(0x00020000u, load_be32(c.data() + 4));
              EXPECT_EQ(3u, load_be16(c.data() + 24));
              EXPECT_EQ(9u, load_be32(c.data() + 26));
              EXPECT_EQ(kFinderInfo, c.substr(62, 32));
              EXPECT_EQ(kResourceFork, c.substr(94, kResourceFork.size()));
              EXPECT_EQ(kExtraInfo, c.substr(94 + kResourceFork.size()));
          }},
         // A newer companion of the user's keeps the pair: neither name changes.
         {[](StreamBuilder& s) { macFile(s, "/src/mac"); },
          [](const std::string& dest) { ASSERT_TRUE(E2eWriteWithTime(dest + "/._mac", "user's companion\n", kNewer)); },
          {"--source", "/src:1"},
          [](const std::string& dest, const std::map<std::string, int>& lines) {
              EXPECT_FALSE(heldAt(dest + "/mac").there);
              EXPECT_EQ("user's companion\n", heldAt(dest + "/._mac").content);
              EXPECT_FALSE(restored(lines, dest + "/mac"));
          }}},

        {"silo paths: below the mount path the storage library names for the mount-path id",
         {[](StreamBuilder& s) { s.regularFile("/lib/FLEET_abc/V_12/MPATHID_7/x/y", "silo data\n"); },
          [siloMount](const std::string&) { ::setenv("FSR_TEST_SILO_MOUNT", siloMount.c_str(), 1); },
          {"--settings", siloSettings},
          [siloMount](const std::string&, const std::map<std::string, int>&) {
              ::unsetenv("FSR_TEST_SILO_MOUNT");
              EXPECT_EQ("silo data\n", heldAt(siloMount + "/HB_MAGNETIC/x/y").content);
          }},
         // The library knows no mount path: the item fails and nothing is written anywhere.
         {[](StreamBuilder& s) { s.regularFile("/lib/FLEET_abc/V_12/MPATHID_8/x/z", "silo data\n"); },
          [](const std::string&) { ::setenv("FSR_TEST_SILO_MOUNT", "", 1); },
          {"--settings", siloSettings},
          [siloMount](const std::string& dest, const std::map<std::string, int>& lines) {
              ::unsetenv("FSR_TEST_SILO_MOUNT");
              EXPECT_FALSE(heldAt(siloMount + "/HB_MAGNETIC/x/z").there);
              for (const auto& r : lines) EXPECT_FALSE(E2eRestoredStatus(r.second)) << r.first;
              EXPECT_FALSE(lines.empty());
              EXPECT_EQ(2u, E2eDirEntries(dest)) << "something was made in the destination";
          },
          false}},

        {"HSM stubs: the stub's data becomes its stub state",
         {[](StreamBuilder& s) {
              RKFileHeader h = StreamBuilder::fileHeader("/src/stubbed", S_IFREG | 0644, 9);
              h.h_flags = RKF_HSM_STUB;
              s.item("/src/stubbed").header(h).data("stub-data").eof();
          },
          nullptr,
          {"--source", "/src:1"},
          [](const std::string& dest, const std::map<std::string, int>& lines) {
              EXPECT_TRUE(restored(lines, dest + "/stubbed"));
              char state[2048] = {};
              const ssize_t n = ::lgetxattr((dest + "/stubbed").c_str(), "user.fsr.hsm.stub", state, sizeof state);
              ASSERT_EQ(1024, n) << "no stub state";
              EXPECT_EQ("stub-data", std::string(state, 9));
              EXPECT_EQ(std::string(1024 - 9, '\0'), std::string(state + 9, 1024 - 9));
          }},
         // Only stubs may be replaced: the user's whole file at the stub's name stays.
         {[](StreamBuilder& s) {
              RKFileHeader h = StreamBuilder::fileHeader("/src/stubbed", S_IFREG | 0644, 9);
              h.h_flags = RKF_HSM_STUB;
              s.item("/src/stubbed").header(h).data("stub-data").eof();
          },
          [](const std::string& dest) { std::ofstream(dest + "/stubbed") << "a whole file\n"; },
          {"--source", "/src:1", "--overwrite", "stubs"},
          [](const std::string& dest, const std::map<std::string, int>& lines) {
              EXPECT_EQ("a whole file\n", heldAt(dest + "/stubbed").content);
              EXPECT_FALSE(restored(lines, dest + "/stubbed"));
              char state[16];
              EXPECT_GT(0, ::lgetxattr((dest + "/stubbed").c_str(), "user.fsr.hsm.stub", state, sizeof state));
          }}},

        {"extents: written into their container at their offsets",
         {containerWithExtents,
          nullptr,
          {"--source", "/src:1"},
          [](const std::string& dest, const std::map<std::string, int>& lines) {
              EXPECT_EQ("xxxxyyyyCCCC", heldAt(dest + "/big.img").content);
              EXPECT_TRUE(restored(lines, dest + "/big.img"));
          }},
         // The user's newer file at the container's name is kept, and no extent writes into it.
         {
             containerWithExtents,
             [](const std::string& dest) {
                 ASSERT_TRUE(E2eWriteWithTime(dest + "/big.img", "user's newer\n", kNewer));
             },
             {"--source", "/src:1"},
             [](const std::string& dest, const std::map<std::string, int>& lines) {
                 EXPECT_EQ("user's newer\n", heldAt(dest + "/big.img").content);
                 for (const auto& r : lines) EXPECT_FALSE(E2eRestoredStatus(r.second)) << r.first;
             },
         }},
    };
    for (const KindRow& row : rows) {
        run(row, row.restored, "restored");
        run(row, row.error, "error");
    }
}

// The forms a controller names the items in: version-10 seeks (with and without the extra seek
// words) and snapshot-source paths (one per request, and arrays), and the seek decisions that settle
// an item without reading it. Every form restores the tree equal; an index entry where no item
// starts fails that item alone in each form; a decision records its item with its code.
TEST_F(ItemKinds, EachSeekFormRestoresTheTreeAndFailsOnlyTheItemItCannotRead) {
    // The engine logs each request it takes at detail level 2.
    const std::string settings = at("seek-settings");
    std::ofstream(settings) << kSettings << "[EventManager]\nnLOGLEVEL=2\n";
    const std::map<std::string, std::string> requests = {{"offset", "Processing FSR_MSG_SEEK_TO_OFFSET\n"},
                                                         {"10", "Processing FSR_MSG_SEEK_TO_OFFSET_10\n"},
                                                         {"10v2", "Processing FSR_MSG_SEEK_TO_OFFSET_10_V2\n"},
                                                         {"snap", "Processing FSR_MSG_SNAP_SRC_PATH\n"},
                                                         {"snap-array", "Processing FSR_MSG_SNAP_SRC_PATH_ARRAY\n"}};
    std::vector<KindRow> rows;
    for (const char* form : {"offset", "10", "10v2", "snap", "snap-array"}) {
        KindRow row{std::string("seek form ") + form, {}, {}};
        row.restored.args = {"--source", "{tree}:2", "--seek-form", form};
        // An index entry where no item starts: that item fails, the ones around it are restored.
        row.error.archive = [](StreamBuilder& s) {
            s.regularFile("/src/good", "good\n");
            s.indexEntry(s.offset() + 3, "/src/nowhere");
            s.regularFile("/src/after", "after\n");
        };
        row.error.damaged = true;
        row.error.fullSuccess = false;
        row.error.args = {"--source", "/src:1", "--seek-form", form};
        row.error.check = [](const std::string& dest, const std::map<std::string, int>& lines) {
            EXPECT_EQ("good\n", heldAt(dest + "/good").content);
            EXPECT_EQ("after\n", heldAt(dest + "/after").content);
            EXPECT_TRUE(restored(lines, dest + "/good"));
            EXPECT_TRUE(restored(lines, dest + "/after"));
            for (const auto& r : lines) {
                if (r.first.find("nowhere") != std::string::npos) {
                    EXPECT_FALSE(E2eRestoredStatus(r.second)) << r.first;
                }
            }
        };
        rows.push_back(row);
    }
    for (const char* form : {"10", "10v2"}) {
        KindRow row{std::string("seek decisions, form ") + form, {}, {}};
        // Settled as skipped: not read, not there, and the rest of the tree restored.
        row.restored.args = {"--source", "{tree}:2", "--seek-form", form, "--seek-skip", "{tree}/a=17000065"};
        row.restored.check = [](const std::string& dest, const std::map<std::string, int>& lines) {
            EXPECT_FALSE(heldAt(dest + "/a").there);
            bool recorded = false;
            for (const auto& r : lines) {
                if (r.first.size() > 2 && r.first.compare(r.first.size() - 2, 2, "/a") == 0) {
                    recorded = true;
                    EXPECT_FALSE(E2eRestoredStatus(r.second)) << r.first;
                }
            }
            EXPECT_TRUE(recorded) << "the settled item has no result line";
            EXPECT_EQ("second file\n", heldAt(dest + "/sub/b").content);
        };
        // Settled as failed: the item is not read and the job is a partial success.
        row.error.args = {"--source", "{tree}:2", "--seek-form", form, "--seek-skip", "{tree}/sub/b=17000012"};
        row.error.fullSuccess = false;
        row.error.check = [](const std::string& dest, const std::map<std::string, int>&) {
            EXPECT_FALSE(heldAt(dest + "/sub/b").there);
            EXPECT_EQ("first file\n", heldAt(dest + "/a").content);
        };
        rows.push_back(row);
    }
    for (KindRow& row : rows) {
        const std::string form = row.restored.args[3];
        for (KindJob* job : {&row.restored, &row.error}) {
            job->args.insert(job->args.end(), {"--settings", settings});
            job->logged = requests.at(form);
        }
    }
    for (const KindRow& row : rows) {
        run(row, row.restored, "restored");
        run(row, row.error, "error");
    }
}

// Many folders, in every form a controller names the items in and with seek decisions settling
// items while the folders close: each item of the tree gets exactly one line (a folder's line
// waits for its times, and is written once, in one form), and the summary counts the tree.
TEST_F(ItemKinds, ManyFoldersGetOneLineEachInEverySeekForm) {
    constexpr int kFolders = 60, kFiles = 4;
    const std::string tree = at("many"), store = at("many-store");
    ASSERT_EQ(0, ::mkdir(tree.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(store.c_str(), 0700));
    std::vector<std::string> folders{""}, files;
    for (int d = 0; d < kFolders; ++d) {
        const std::string folder = "/d" + std::to_string(d);
        ASSERT_EQ(0, ::mkdir((tree + folder).c_str(), 0755));
        folders.push_back(folder);
        for (int f = 0; f < kFiles; ++f) {
            files.push_back(folder + "/f" + std::to_string(f));
            std::ofstream(tree + files.back()) << files.back() << "\n";
        }
    }
    ToolRun p = E2eRun("fsr-pack", {"--store", store, tree});
    ASSERT_EQ(0, p.status) << p.out << p.err;

    struct Case {
        const char* form;
        bool decisions;  // every other folder's first file settled as skipped without being read
    };
    const Case cases[] = {{"offset", false},     {"10", false}, {"10v2", false}, {"snap", false},
                          {"snap-array", false}, {"10", true},  {"10v2", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("seek form ") + c.form + (c.decisions ? " with seek decisions" : ""));
        const std::string dest = at(std::string("many-dest-") + c.form + (c.decisions ? "-skip" : ""));
        ASSERT_EQ(0, ::mkdir(dest.c_str(), 0755));
        std::vector<std::string> args{"--dest", dest, "--source", tree + ":2", "--seek-form", c.form};
        std::map<std::string, int> want;  // name as its line gives it: status
        for (const std::string& f : folders) want[dest + "/many" + f] = 5;
        for (const std::string& f : files) want[dest + "/many" + f] = 5;
        size_t skipped = 0;
        for (int d = 0; c.decisions && d < kFolders; d += 2) {
            const std::string settled = "/d" + std::to_string(d) + "/f0";
            args.insert(args.end(), {"--seek-skip", tree + settled + "=17000065"});
            // A settled item's line names it as the archive does.
            want.erase(dest + "/many" + settled);
            want[tree + settled] = 4;
            ++skipped;
        }
        std::vector<std::string> all = restoreArgs(args, false);
        all[1] = store;
        ToolRun r = E2eRun("fsr-restore", all, 600);
        expectBystandersUnchanged();
        ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);

        // Every item line of the results file, counted by name; a folder's line has one form.
        std::map<std::string, int> seen, status;
        std::ifstream in(results + "/HB_JobResults/2/0/" + std::to_string(jobId) + "/RestoreResults.txt");
        for (std::string line; std::getline(in, line);) {
            const size_t sp = line.find(' ');
            if (sp == 0 || sp == std::string::npos || line.find_first_not_of("0123456789") != sp) continue;
            std::string name = line.substr(
                sp + 1, line.find(" [ ") == std::string::npos ? std::string::npos : line.find(" [ ") - sp - 1);
            while (!name.empty() && name.back() == ' ') name.pop_back();
            const bool data = name.size() > 6 && name.compare(name.size() - 6, 6, "  DATA") == 0;
            if (data) name.erase(name.size() - 6);
            const bool slash = name.size() > 1 && name.back() == '/';
            if (slash) name.pop_back();
            struct stat st {};
            if (::lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                EXPECT_TRUE(slash && data) << "a folder's line in another form: " << line;
            }
            ++seen[name];
            status[name] = std::atoi(line.c_str());
        }
        for (const auto& w : want) {
            EXPECT_EQ(1, seen[w.first]) << w.first << " has not one line";
            EXPECT_EQ(w.second, status[w.first]) << w.first;
        }
        for (const auto& l : seen) EXPECT_TRUE(want.count(l.first)) << "a line for no item of the job: " << l.first;
        const std::string counts = "  items:     " + std::to_string(want.size() - skipped) + " restored, " +
                                   std::to_string(skipped) + " skipped, 0 failed";
        EXPECT_NE(std::string::npos, r.out.find(counts)) << "not " << counts << "\n" << r.out;
    }
}

// Progress at every record, with seek decisions settling every other file of a tree: each decision
// the process thread records sends the current item while the pipeline thread fills that record at
// its next header, so under the race detector the two threads meet here. Every item gets its line
// with its status, and the job counts the tree.
TEST_F(ItemKinds, SeekDecisionsReportProgressWhileThePipelineFillsItsItems) {
    constexpr int kFiles = 1500;
    const std::string tree = at("decided"), store = at("decided-store");
    ASSERT_EQ(0, ::mkdir(tree.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(store.c_str(), 0700));
    for (int f = 0; f < kFiles; ++f) std::ofstream(tree + "/f" + std::to_string(f)) << f << "\n";
    ToolRun p = E2eRun("fsr-pack", {"--store", store, tree});
    ASSERT_EQ(0, p.status) << p.out << p.err;
    reportProgressEvery(0);
    for (const char* form : {"10", "10v2"}) {
        SCOPED_TRACE(std::string("seek form ") + form);
        const std::string dest = at(std::string("decided-dest-") + form);
        ASSERT_EQ(0, ::mkdir(dest.c_str(), 0755));
        std::vector<std::string> args{"--dest", dest, "--source", tree + ":2", "--seek-form", form};
        std::map<std::string, int> want{{dest + "/decided", 5}};
        for (int f = 0; f < kFiles; ++f) {
            const std::string name = "/f" + std::to_string(f);
            if (f % 2 == 0) {
                args.insert(args.end(), {"--seek-skip", tree + name + "=17000065"});
                want[tree + name] = 4;
            } else {
                want[dest + "/decided" + name] = 5;
            }
        }
        std::vector<std::string> all = restoreArgs(args, false);
        all[1] = store;
        ToolRun r = E2eRun("fsr-restore", all, 600);
        ASSERT_EQ(0, r.status) << E2E_EXPLAIN(r);
        EXPECT_EQ(std::string::npos, r.err.find("ThreadSanitizer")) << r.err;
        expectBystandersUnchanged();
        // A folder's line names it with a slash.
        const std::map<std::string, int> got = lastResults();
        for (const auto& w : want) {
            auto it = got.find(w.first);
            if (it == got.end()) it = got.find(w.first + "/");
            EXPECT_TRUE(it != got.end() && it->second == w.second) << w.first << " has no line of that status";
        }
        const std::string counts = "  items:     " + std::to_string(kFiles / 2 + 1) + " restored, " +
                                   std::to_string(kFiles / 2) + " skipped, 0 failed";
        EXPECT_NE(std::string::npos, r.out.find(counts)) << "not " << counts << "\n" << r.out;
    }
}

// A seek decision asked for a path that no item the job seeks has is named, as a mapping line
// that matches nothing is, and the job is a partial success; the ones that met their item act.
// A path with a line break names no item: refused before anything is made.
TEST_F(ItemKinds, ASeekDecisionNoItemMetIsNamedAndOneWithALineBreakIsRefused) {
    const std::string tree = at("tree"), store = at("store-unmet"), dest = at("dest-unmet");
    ASSERT_NO_FATAL_FAILURE(makeSeekTree(tree));
    ASSERT_EQ(0, ::mkdir(store.c_str(), 0700));
    ToolRun p = E2eRun("fsr-pack", {"--store", store, tree});
    ASSERT_EQ(0, p.status) << p.out << p.err;
    for (const char* form : {"10", "10v2"}) {
        SCOPED_TRACE(std::string("seek form ") + form);
        const std::string out = dest + form;
        ASSERT_EQ(0, ::mkdir(out.c_str(), 0755));
        std::vector<std::string> all =
            restoreArgs({"--dest", out, "--source", tree + ":2", "--seek-form", form, "--seek-skip",
                         tree + "/sub/none=17000065", "--seek-skip", tree + "/a=17000065"},
                        false);
        all[1] = store;
        ToolRun r = E2eRun("fsr-restore", all, 600);
        expectBystandersUnchanged();
        EXPECT_EQ(1, r.status) << E2E_EXPLAIN(r);
        EXPECT_NE(std::string::npos, r.out.find("  not found: --seek-skip " + tree + "/sub/none (")) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("--seek-skip " + tree + "/a ")) << r.out;
        EXPECT_FALSE(heldAt(out + "/tree/a").there) << "the decision that met its item did not act";
        EXPECT_EQ("second file\n", heldAt(out + "/tree/sub/b").content);
    }
    const std::string fresh = at("fresh-results");
    ToolRun r = E2eRun("fsr-restore", {"--store", store, "--dest", dest + "10", "--results", fresh, "--no-progress",
                                       "--seek-form", "10", "--seek-skip", tree + "/a\nb=17000065"});
    EXPECT_EQ(3, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("line break")) << r.err;
    struct stat st;
    EXPECT_NE(0, ::lstat(fresh.c_str(), &st)) << "the job went as far as its results folder";
}

}  // namespace
