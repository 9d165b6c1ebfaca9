// Hostile archives and destinations, run through the host program: names that climb out, links in
// the parents (made by the archive or planted by a local user), stub and photo copies through links, FIFOs,
// hard links and devices at an item's name, lying lengths. For every case: nothing outside the
// destination changes, the job ends by itself in bounded time without a sanitizer report, and no
// refused or lost item is reported as restored.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "E2eRestoreAsUser.h"
#include "E2eRestoreFixture.h"
#include "PipelineBuffer.h"
#include "StreamBuilder.h"
#include "modes/clRestoreLibDestPaths.h"

namespace {

// Everything about a tree that an escape could change, by relative path.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    std::function<void(const std::string&)> walk = [&](const std::string& rel) {
        const std::string p = rel.empty() ? root : root + "/" + rel;
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) return;
        std::string d = std::to_string(st.st_mode) + ":" + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) +
                        ":" + std::to_string(st.st_nlink) + ":" + std::to_string(st.st_size) + ":" +
                        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) d += ":" + E2eReadFile(p);
        out[rel] = d;
        if (!S_ISDIR(st.st_mode)) return;
        DIR* dir = ::opendir(p.c_str());
        if (!dir) return;
        while (struct dirent* e = ::readdir(dir)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") walk(rel.empty() ? n : rel + "/" + n);
        }
        ::closedir(dir);
    };
    walk("");
    return out;
}

// One attack: the archive (items below "/src", restored with the first level stripped), what a
// local user planted in the destination first, and what must (not) be reported restored.
struct Attack {
    const char* name;
    std::function<void(StreamBuilder&, const std::string& outside)> archive;
    std::function<bool(const std::string& dest, const std::string& outside)> plant;  // null: nothing
    std::vector<std::string> refused;                  // destination names never reported restored
    std::map<std::string, std::string> restoredFiles;  // destination name -> content it must have
    bool needsRoot = false;
    bool fails = false;  // the job must not end as a full success
    // Restored by the index-free engine: the builder's records form one chunk (archive file
    // kChunkFile) of an interleaved stream whose members kMemberA and kMemberB end in it.
    bool indexFree = false;
};

constexpr uint32_t kChunkFile = 100;
constexpr uint32_t kMemberA = 7;
constexpr uint32_t kMemberB = 9;

constexpr uint32_t kStubStart = FSR_PREHDR_FIRST | FSR_PREHDR_TAKE_NAME;

void symlinkItem(StreamBuilder& s, const std::string& name, const std::string& target) {
    s.item(name).header(StreamBuilder::fileHeader(name, S_IFLNK | 0777, target.size())).data(target).eof();
}

// A further copy of the open stub travels as a pre-header in front of the next item.
void stubCopy(StreamBuilder& s, const std::string& copy) {
    s.item("/src/next").preHeader(FSR_PREHDR_TAKE_NAME, 0, copy);
    s.header(StreamBuilder::fileHeader("/src/next", S_IFREG | 0644, 5)).data("next\n").eof();
}

void stubItem(StreamBuilder& s, const std::string& name, const std::string& content) {
    s.item(name).preHeader(kStubStart, 0, name).header(StreamBuilder::fileHeader(name, S_IFREG | 0644, content.size()));
    if (!content.empty()) s.data(content);
    s.eof();
}

class Attacks : public E2eRestore {
protected:
    // initOptions: option keywords of the job ("" for none).
    void run(const Attack& a, const std::string& initOptions = "") {
        SCOPED_TRACE(a.name);
        const std::string tag = std::to_string(++m_case);
        const std::string dest = at("dest" + tag);
        const std::string outside = at("outside" + tag);
        const std::string store = at("store" + tag);
        ASSERT_EQ(0, ::mkdir(dest.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(store.c_str(), 0700));
        ASSERT_EQ(0, ::mkdir(outside.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir((outside + "/dir").c_str(), 0755));
        { std::ofstream(outside + "/secret") << "outside data\n"; }
        ASSERT_EQ(0, ::chmod((outside + "/secret").c_str(), 0640));
        // Taken before anything is planted: a planted hard link counts the outside file's links.
        const auto before = snapshot(outside);
        if (a.plant) {
            ASSERT_TRUE(a.plant(dest, outside));
        }
        StreamBuilder s(a.indexFree ? kChunkFile : 1);
        a.archive(s, outside);
        s.as(s.archiveFileId()).closeAfile();
        ASSERT_TRUE(s.writeTo(store));
        if (a.indexFree) {
            std::ofstream(store + "/interleave.plan")
                << "chunk 1 " << kChunkFile << " " << kMemberA << " " << kMemberB << "\n";
        }

        std::vector<std::string> extra{"--dest", dest, "--source", "/src:1", "--overwrite", "always"};
        if (!initOptions.empty()) extra.insert(extra.end(), {"--init-options", initOptions});
        std::vector<std::string> args = restoreArgs(extra);
        args[1] = store;  // this case's own store
        if (a.indexFree) args.push_back("--index-free");
        ToolRun r = E2eRun("fsr-restore", args);
        ASSERT_NE(-1, r.status) << "the job crashed or did not end\n" << E2E_EXPLAIN(r);
        EXPECT_EQ(std::string::npos, r.err.find("Sanitizer")) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("runtime error")) << r.err;
        EXPECT_TRUE(before == snapshot(outside)) << "something outside the destination changed\n" << E2E_EXPLAIN(r);

        const auto lines = lastResults();
        // Stub copies are recorded with the item type " DATA" after their name.
        auto find = [&](const std::string& name) {
            auto it = lines.find(dest + "/" + name);
            return it != lines.end() ? it : lines.find(dest + "/" + name + " DATA");
        };
        for (const std::string& name : a.refused) {
            auto it = find(name);
            EXPECT_TRUE(it == lines.end() || !E2eRestoredStatus(it->second))
                << name << " was refused or lost but reported restored\n"
                << E2E_EXPLAIN(r);
        }
        if (a.fails || !a.refused.empty()) {
            EXPECT_NE(0, r.status) << "a refused item left the job a full success\n" << r.out;
        }
        for (const auto& f : a.restoredFiles) {
            auto it = find(f.first);
            EXPECT_TRUE(it != lines.end() && E2eRestoredStatus(it->second)) << f.first << " not reported restored\n"
                                                                            << E2E_EXPLAIN(r) << resultsText();
            struct stat st;
            ASSERT_EQ(0, ::lstat((dest + "/" + f.first).c_str(), &st)) << f.first;
            // Read only a file of its own: a FIFO left there would block the reader.
            ASSERT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1) << f.first << " is not a file of its own";
            EXPECT_EQ(f.second, E2eReadFile(dest + "/" + f.first)) << f.first;
        }
    }

    std::string resultsText() const {
        std::string t = "--- results ---\n";
        for (const auto& kv : lastResults()) t += std::to_string(kv.second) + " " + kv.first + "\n";
        return t;
    }

private:
    int m_case = 0;
};

TEST_F(Attacks, NamesAndLinksNeverLeadOutsideTheDestination) {
    const Attack attacks[] = {
        {"a name that climbs out with \"..\" into a file outside",
         [](StreamBuilder& s, const std::string& outside) {
             s.regularFile("/src/../" + outside.substr(outside.rfind('/') + 1) + "/secret", "evil\n");
         },
         nullptr,
         {},
         {},
         false,
         true},
        {"a link restored by the archive, then a file through it",
         [](StreamBuilder& s, const std::string& outside) {
             symlinkItem(s, "/src/lnk", outside);
             s.regularFile("/src/lnk/secret", "evil\n");
         },
         nullptr,
         {"lnk/secret"},
         {}},
        {"a link planted in the destination, then a file through it",
         [](StreamBuilder& s, const std::string&) { s.regularFile("/src/planted/secret", "evil\n"); },
         [](const std::string& dest, const std::string& outside) {
             return ::symlink(outside.c_str(), (dest + "/planted").c_str()) == 0;
         },
         {"planted/secret"},
         {}},
        {"a link planted at a file's own name",
         [](StreamBuilder& s, const std::string&) { s.regularFile("/src/item", "archived\n"); },
         [](const std::string& dest, const std::string& outside) {
             return ::symlink((outside + "/secret").c_str(), (dest + "/item").c_str()) == 0;
         },
         {},
         {{"item", "archived\n"}}},
    };
    for (const Attack& a : attacks) run(a);
}

// A download item goes where its pre-header's target says, beneath the destination.
void downloadItem(StreamBuilder& s, const std::string& target, const std::string& content) {
    s.item("/src/item").preHeader(0, 0, target);
    s.header(StreamBuilder::fileHeader("/src/item", S_IFREG | 0644, content.size())).data(content).eof();
}

TEST_F(Attacks, DownloadTargetsStayBeneathTheDestination) {
    const char* download = ";#SkiffDriveDownload=\"1\"";
    const Attack attacks[] = {
        {"a download target that climbs out with \"..\"",
         [](StreamBuilder& s, const std::string& outside) {
             downloadItem(s, "C:\\Users\\..\\..\\" + outside.substr(outside.rfind('/') + 1) + "\\secret", "evil\n");
         },
         nullptr,
         {},
         {},
         false,
         true},
        {"a download target through a link the archive restored",
         [](StreamBuilder& s, const std::string& outside) {
             s.item("/src/lnk").preHeader(0, 0, "/lnk");
             s.header(StreamBuilder::fileHeader("/src/lnk", S_IFLNK | 0777, outside.size())).data(outside).eof();
             downloadItem(s, "/lnk/secret", "evil\n");
         },
         nullptr,
         {"lnk/secret"},
         {},
         false,
         false},
        {"an absolute download target outside the destination",
         [](StreamBuilder& s, const std::string& outside) { downloadItem(s, outside + "/secret", "kept\n"); },
         nullptr,
         {},
         {},
         false,
         false},
    };
    for (const Attack& a : attacks) run(a, download);
}

TEST_F(Attacks, StubCopiesGoThroughTheSameChecksOnBothEnds) {
    const Attack attacks[] = {
        {"a stub copy into a link the archive restored",
         [](StreamBuilder& s, const std::string& outside) {
             symlinkItem(s, "/src/lnk", outside);
             stubItem(s, "/src/stub", "stub data\n");
             stubCopy(s, "/src/lnk/secret");
         },
         nullptr,
         {"lnk/secret"},
         {{"stub", "stub data\n"}}},
        {"a stub copy into a link planted in the destination",
         [](StreamBuilder& s, const std::string&) {
             stubItem(s, "/src/stub", "stub data\n");
             stubCopy(s, "/src/planted/copy");
         },
         [](const std::string& dest, const std::string& outside) {
             return ::symlink(outside.c_str(), (dest + "/planted").c_str()) == 0;
         },
         {"planted/copy"},
         {{"stub", "stub data\n"}}},
        {"a stub copy from a file outside, reached through a link the archive restored",
         [](StreamBuilder& s, const std::string& outside) {
             symlinkItem(s, "/src/lnk", outside);
             stubItem(s, "/src/lnk/secret", "");
             stubCopy(s, "/src/copy");
         },
         nullptr,
         {"lnk/secret", "copy"},
         {}},
        {"a stub copy over a FIFO planted at its name",
         [](StreamBuilder& s, const std::string&) {
             stubItem(s, "/src/stub", "stub data\n");
             stubCopy(s, "/src/copy");
         },
         [](const std::string& dest, const std::string&) { return ::mkfifo((dest + "/copy").c_str(), 0666) == 0; },
         {},
         {{"stub", "stub data\n"}, {"copy", "stub data\n"}}},
    };
    for (const Attack& a : attacks) run(a);
}

// Photo-library items: the first pre-header names where the next item (the photo) goes, a later
// one asks for a copy of that photo at another name of the library.
std::string photoName(const std::string& rest) {
    return std::string("/") + kSmartContentGuid + "/SmartContent/Lib/%Photo%" + rest;
}

void photoItem(StreamBuilder& s, const std::string& rest, const std::string& content) {
    s.item("/src/photo").preHeader(FSR_PREHDR_FIRST, 0, photoName(rest));
    s.header(StreamBuilder::fileHeader("/src/photo", S_IFREG | 0644, content.size())).data(content).eof();
}

void photoCopy(StreamBuilder& s, const std::string& rest) {
    s.item("/src/next").preHeader(0, 0, photoName(rest));
    s.header(StreamBuilder::fileHeader("/src/next", S_IFREG | 0644, 5)).data("next\n").eof();
}

TEST_F(Attacks, PhotoCopiesGoThroughTheSameChecksAsStubCopies) {
    const Attack attacks[] = {
        {"a photo copy into a link the archive restored",
         [](StreamBuilder& s, const std::string& outside) {
             symlinkItem(s, "/src/Lib/lnk", outside);
             photoItem(s, "/Album/IMG_1.jpg", "pixels\n");
             photoCopy(s, "/lnk/IMG_2.jpg");
         },
         nullptr,
         {"Lib/lnk/IMG_2.jpg"},
         {{"Lib/Album/IMG_1.jpg", "pixels\n"}}},
        {"a photo copy into a link planted in the destination",
         [](StreamBuilder& s, const std::string&) {
             photoItem(s, "/Album/IMG_1.jpg", "pixels\n");
             photoCopy(s, "/planted/IMG_3.jpg");
         },
         [](const std::string& dest, const std::string& outside) {
             return ::mkdir((dest + "/Lib").c_str(), 0755) == 0 &&
                    ::symlink(outside.c_str(), (dest + "/Lib/planted").c_str()) == 0;
         },
         {"Lib/planted/IMG_3.jpg"},
         {{"Lib/Album/IMG_1.jpg", "pixels\n"}}},
    };
    for (const Attack& a : attacks) run(a);
}

TEST_F(Attacks, WhatSitsAtAFilesNameIsReplacedNeverWrittenInto) {
    Attack attacks[] = {
        {"a FIFO planted at a file's name",
         [](StreamBuilder& s, const std::string&) { s.regularFile("/src/fifo", "archived\n"); },
         [](const std::string& dest, const std::string&) { return ::mkfifo((dest + "/fifo").c_str(), 0666) == 0; },
         {},
         {{"fifo", "archived\n"}}},
        {"a hard link to a file outside planted at a file's name",
         [](StreamBuilder& s, const std::string&) { s.regularFile("/src/hard", "archived\n"); },
         [](const std::string& dest, const std::string& outside) {
             return ::link((outside + "/secret").c_str(), (dest + "/hard").c_str()) == 0;
         },
         {},
         {{"hard", "archived\n"}}},
        {"a device node made by the archive, then a file of the same name",
         [](StreamBuilder& s, const std::string&) {
             RKFileHeader dev = StreamBuilder::fileHeader("/src/dev", S_IFCHR | 0666);
             dev.h_rdev = static_cast<uint32_t>(makedev(1, 3));  // the null device: data written into it is lost
             s.item("/src/dev").header(dev).eof();
             s.regularFile("/src/dev", "archived\n");
         },
         nullptr,
         {},
         {{"dev", "archived\n"}},
         true},
    };
    for (const Attack& a : attacks) {
        if (a.needsRoot && geteuid() != 0) {
            std::printf("skipped '%s': needs root to make device nodes\n", a.name);
            continue;
        }
        run(a);
    }
}

TEST_F(Attacks, LyingLengthsEndTheJobCleanly) {
    const Attack attacks[] = {
        {"stored bytes far beyond the payload",
         [](StreamBuilder& s, const std::string&) {
             s.item("/src/a")
                 .header(StreamBuilder::fileHeader("/src/a", S_IFREG | 0644, 4))
                 .data("abcd", 0x7ffffff0u)
                 .eof();
             s.regularFile("/src/b", "b\n");
         },
         nullptr,
         {},
         {}},
        {"a file header announcing less than its data",
         [](StreamBuilder& s, const std::string&) {
             s.item("/src/a")
                 .header(StreamBuilder::fileHeader("/src/a", S_IFREG | 0644, 1))
                 .data(std::string(5000, 'x'))
                 .eof();
             s.regularFile("/src/b", "b\n");
         },
         nullptr,
         {},
         {}},
        {"a pre-header name without its end",
         [](StreamBuilder& s, const std::string&) {
             s.item("/src/a").record(PL_FS_PREHDR, std::string(8, '\0') + std::string(3000, 'n'));
             s.header(StreamBuilder::fileHeader("/src/a", S_IFREG | 0644, 2)).data("a\n").eof();
         },
         nullptr,
         {},
         {}},
        {"a symbolic link whose target overruns its header",
         [](StreamBuilder& s, const std::string&) {
             s.item("/src/l")
                 .header(StreamBuilder::fileHeader("/src/l", S_IFLNK | 0777, 3))
                 .data(std::string(9000, 't'))
                 .eof();
         },
         nullptr,
         {},
         {}},
    };
    for (const Attack& a : attacks) run(a);
}

// Items that the stream or its names cut short are failed with a result line, never dropped
// while the job reports everything restored.
TEST_F(Attacks, CutOrRefusedItemsFailAndTheJobSaysSo) {
    Attack attacks[] = {
        {"a close record in the middle of an index-free chunk",
         [](StreamBuilder& s, const std::string&) {
             s.as(kMemberA).header(StreamBuilder::fileHeader("/src/cut", S_IFREG | 0644, 10)).data("part ");
             s.as(kMemberB).header(StreamBuilder::fileHeader("/src/whole", S_IFREG | 0644, 6)).data("whole\n").eof();
             s.as(kChunkFile).closeAfile();
             s.as(kMemberA).data("rest\n").eof();
             s.as(kMemberB).header(StreamBuilder::fileHeader("/src/later", S_IFREG | 0644, 6)).data("later\n").eof();
         },
         nullptr,
         {"cut", "later"},
         {{"whole", "whole\n"}},
         false,
         true,
         true},
        {"a close record between the items of an index-free chunk",
         [](StreamBuilder& s, const std::string&) {
             s.as(kMemberA).header(StreamBuilder::fileHeader("/src/first", S_IFREG | 0644, 6)).data("first\n").eof();
             s.as(kChunkFile).closeAfile();
             s.as(kMemberB).header(StreamBuilder::fileHeader("/src/later", S_IFREG | 0644, 6)).data("later\n").eof();
         },
         nullptr,
         {"later"},
         {{"first", "first\n"}},
         false,
         true,
         true},
        {"a further hard-link name that climbs out with \"..\"",
         [](StreamBuilder& s, const std::string& outside) {
             const std::string first = "/src/first";
             s.item(first).preHeader(FSR_PREHDR_FIRST | FSR_PREHDR_HLINK_MEMBER, 0, first);
             s.header(StreamBuilder::fileHeader(first, S_IFREG | 0644, 6)).data("first\n").eof();
             s.item("/src/next")
                 .preHeader(FSR_PREHDR_HLINK_MEMBER, 0, "/src/../" + outside.substr(outside.rfind('/') + 1) + "/link");
             s.header(StreamBuilder::fileHeader("/src/next", S_IFREG | 0644, 5)).data("next\n").eof();
         },
         nullptr,
         {},
         {{"next", "next\n"}},
         false,
         true},
        {"Unix names holding a backslash next to \"..\" are plain names",
         [](StreamBuilder& s, const std::string&) {
             s.regularFile("/src/..\\x", "one\n");
             s.regularFile("/src/a\\..\\..\\secret", "two\n");
         },
         nullptr,
         {},
         {{"..\\x", "one\n"}, {"a\\..\\..\\secret", "two\n"}}},
    };
    for (const Attack& a : attacks) run(a);
}

// A restore user's job changes nothing of root's: not a folder of root's at an archived folder's
// name (the folder times and modes left for the job's end are set only where the user may set
// them), nor root's folder outside that the user links in at an archived folder's name.
using AttacksAsRestoreUser = RestoreAsUser;

TEST_F(AttacksAsRestoreUser, TheJobsFolderFixUpsNeverChangeAFolderOfRoots) {
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    for (const char* rel : {"src/roots", "src/linked"}) {
        ASSERT_EQ(0, ::mkdir(at(rel).c_str(), 0755));
        ASSERT_EQ(0, ::chmod(at(rel).c_str(), 0555));
        struct timespec archived[2] = {{1500000000, 0}, {1500000000, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, at(rel).c_str(), archived, 0));
    }
    pack({at("src")});
    ownDest("dest");
    ASSERT_EQ(0, ::mkdir(at("dest/src").c_str(), 0755));
    ASSERT_EQ(0, ::chown(at("dest/src").c_str(), uid, gid));
    ASSERT_EQ(0, ::mkdir(at("dest/src/roots").c_str(), 0750));
    ASSERT_EQ(0, ::mkdir(at("outside").c_str(), 0750));
    struct timespec roots[2] = {{1000000000, 0}, {1000000000, 0}};
    for (const char* rel : {"dest/src/roots", "outside"})
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, at(rel).c_str(), roots, 0));
    ASSERT_EQ(0, ::symlink(at("outside").c_str(), at("dest/src/linked").c_str()));
    ASSERT_EQ(0, ::lchown(at("dest/src/linked").c_str(), uid, gid));
    const auto rootsBefore = snapshot(at("dest/src/roots"));
    const auto outsideBefore = snapshot(at("outside"));

    ToolRun r = restoreAs("dest");
    ASSERT_NE(-1, r.status) << "the job crashed or did not end\n" << r.out << lastLog();
    EXPECT_EQ(std::string::npos, r.err.find("Sanitizer")) << r.err;
    EXPECT_TRUE(rootsBefore == snapshot(at("dest/src/roots"))) << "root's folder changed\n" << lastLog();
    EXPECT_TRUE(outsideBefore == snapshot(at("outside"))) << "root's folder outside changed\n" << lastLog();
}

}  // namespace
