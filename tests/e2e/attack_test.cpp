// Hostile archives and destinations, run through the host program: names that climb out, links in
// the parents (made by the archive or planted by a local user), stub and photo copies through links, FIFOs,
// hard links and devices at an item's name, lying lengths. For every case: nothing outside the
// destination changes, the job ends by itself in bounded time without a sanitizer report, and no
// refused or lost item is reported as restored.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <termios.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "E2eRestoreAsUser.h"
#include "E2eRestoreFixture.h"
#include "FsrFd.h"
#include "PipelineBuffer.h"
#include "FsrPrivateMounts.h"
#include "FsrTestUser.h"
#include "FsrTestWait.h"
#include "StreamBuilder.h"
#include "modes/clRestoreLibDestPaths.h"
#include "pipeline/ArchiveFormat.h"
#include "objects/FsrFolderJournal.h"
#include "sync/SXSyncMisc.h"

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
    std::string name;
    std::function<void(StreamBuilder&, const std::string& outside)> archive;
    std::function<bool(const std::string& dest, const std::string& outside)> plant;  // null: nothing
    std::vector<std::string> refused;                  // destination names never reported restored
    std::map<std::string, std::string> restoredFiles;  // destination name -> content it must have
    bool needsRoot = false;
    bool fails = false;  // the job must not end as a full success
    // Restored by the index-free engine: the builder's records form one chunk (archive file
    // kChunkFile) of an interleaved stream whose members kMemberA and kMemberB end in it.
    bool indexFree = false;
    // Names (below the destination) that must be skipped on their own line naming the cause, with
    // nothing made at them.
    std::vector<std::string> skipped{};
    std::string skipCause{};  // text the skipped items' lines carry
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

// A hard-linked file as the packer writes it: one carrier item whose link names follow its header,
// the first of them the name it is made at.
void carriedGroup(StreamBuilder& s, const std::vector<std::string>& names) {
    RKFileHeader carrier = StreamBuilder::fileHeader(names[0], S_IFREG | 0644, 6);
    std::snprintf(carrier.h_filename, sizeof carrier.h_filename, "/__HBHardLink@-@-Files__/1.2");
    carrier.h_namesize = static_cast<uint32_t>(std::strlen(carrier.h_filename) + 1);
    carrier.h_nlink = static_cast<uint32_t>(names.size());
    s.item(names[0]).header(carrier);
    for (const std::string& name : names) s.optHeader2(name);
    s.data("first\n").eof();
}

class Attacks : public E2eRestore {
protected:
    // initOptions: option keywords of the job ("" for none).
    void run(const Attack& a, const std::string& initOptions = "") {
        SCOPED_TRACE(a.name);
        if (a.needsRoot && geteuid() != 0) {
            std::printf("skipped '%s': needs root to make device nodes\n", a.name.c_str());
            return;
        }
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
        expectBystandersUnchanged();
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
        const std::string resultsFile = results + "/HB_JobResults/2/0/" + std::to_string(jobId) + "/RestoreResults.txt";
        for (const std::string& name : a.skipped) {
            // Its line names it where the job would have put it, as every other line names its item
            // (a folder with a slash).
            auto it = lines.end();
            for (const std::string& n : {dest + "/" + name, dest + "/" + name + "/", dest + "/" + name + " DATA"})
                if (it == lines.end()) it = lines.find(n);
            EXPECT_TRUE(it != lines.end() && it->second == 4) << name << " is not skipped on a line of its own\n"
                                                              << E2E_EXPLAIN(r) << resultsText();
            bool named = false;
            std::ifstream in(resultsFile);
            for (std::string line; std::getline(in, line);) {
                const size_t at = line.find("/" + name);
                const size_t end = at == std::string::npos ? 0 : at + 1 + name.size();
                const bool itsLine = at != std::string::npos && end < line.size() &&
                                     (line[end] == ' ' || (line[end] == '/' && line.compare(end + 1, 1, " ") == 0));
                named = named || (itsLine && line.find(a.skipCause) != std::string::npos);
            }
            EXPECT_TRUE(named) << name << "'s line does not say why\n" << E2eReadFile(resultsFile);
            EXPECT_TRUE(FsrIsAbsent(dest + "/" + name)) << name << " was made\n" << E2E_EXPLAIN(r);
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
class AttacksWriters : public E2eWithWriters<Attacks> {};
E2E_WITH_AND_WITHOUT_WRITERS(AttacksWriters);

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
        // Unconditional overwrite replaces the link with the folder (never followed).
        {"a link planted at a folder's own name, then a file below it",
         [](StreamBuilder& s, const std::string&) {
             s.item("/src/planted").header(StreamBuilder::fileHeader("/src/planted", S_IFDIR | 0755, 0)).eof();
             s.regularFile("/src/planted/secret", "evil\n");
         },
         [](const std::string& dest, const std::string& outside) {
             return ::symlink((outside + "/dir").c_str(), (dest + "/planted").c_str()) == 0;
         },
         {},
         {{"planted/secret", "evil\n"}}},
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

// A target of exactly the 1024 bytes a pre-header holds: folders of 99 bytes, then a file.
std::string longDownloadTarget() {
    std::string t = "/t";
    for (int i = 0; i < 10; ++i) t += "/" + std::string(99, 'd');
    return t + "/" + std::string(FSR_PREHDR_NAME_MAX - t.size() - 1, 'f');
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
        {"a download target longer than a pre-header holds, whose first 1024 bytes name another file",
         [](StreamBuilder& s, const std::string&) { downloadItem(s, longDownloadTarget() + "-and-more", "evil\n"); },
         nullptr,
         {longDownloadTarget().substr(1)},
         {},
         false,
         true},
    };
    for (const Attack& a : attacks) run(a, download);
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

// Stub and photo copies are made by the engine from an item restored before them; a link the
// archive restored or one planted in the destination leads neither kind out.
struct CopyKind {
    const char* what;
    std::string folder;                                                // where the kind's names land: "" or "Lib/"
    std::function<void(StreamBuilder&)> original;                      // the item copied
    std::map<std::string, std::string> restored;                       // the original, once restored
    std::function<void(StreamBuilder&, const std::string& rel)> copy;  // a copy at folder + rel
    const char* linkCopy;                                              // the copy's name behind the archive's link
    const char* plantedCopy;                                           // and behind the planted one
};

const CopyKind kStubCopies{"a stub copy",
                           "",
                           [](StreamBuilder& s) { stubItem(s, "/src/stub", "stub data\n"); },
                           {{"stub", "stub data\n"}},
                           [](StreamBuilder& s, const std::string& rel) { stubCopy(s, "/src/" + rel); },
                           "secret",
                           "copy"};
const CopyKind kPhotoCopies{"a photo copy",
                            "Lib/",
                            [](StreamBuilder& s) { photoItem(s, "/Album/IMG_1.jpg", "pixels\n"); },
                            {{"Lib/Album/IMG_1.jpg", "pixels\n"}},
                            [](StreamBuilder& s, const std::string& rel) { photoCopy(s, "/" + rel); },
                            "IMG_2.jpg",
                            "IMG_3.jpg"};

std::vector<Attack> copiesThroughLinks(const CopyKind& k) {
    return {
        {std::string(k.what) + " into a link the archive restored",
         [k](StreamBuilder& s, const std::string& outside) {
             symlinkItem(s, "/src/" + k.folder + "lnk", outside);
             k.original(s);
             k.copy(s, std::string("lnk/") + k.linkCopy);
         },
         nullptr,
         {k.folder + "lnk/" + k.linkCopy},
         k.restored},
        {std::string(k.what) + " into a link planted in the destination",
         [k](StreamBuilder& s, const std::string&) {
             k.original(s);
             k.copy(s, std::string("planted/") + k.plantedCopy);
         },
         [k](const std::string& dest, const std::string& outside) {
             const std::string in = dest + "/" + k.folder;
             return (k.folder.empty() || ::mkdir(in.c_str(), 0755) == 0) &&
                    ::symlink(outside.c_str(), (in + "planted").c_str()) == 0;
         },
         {k.folder + "planted/" + k.plantedCopy},
         k.restored},
    };
}

TEST_F(Attacks, StubCopiesGoThroughTheSameChecksOnBothEnds) {
    std::vector<Attack> attacks = copiesThroughLinks(kStubCopies);
    attacks.insert(
        attacks.end(),
        {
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
        });
    for (const Attack& a : attacks) run(a);
}

TEST_F(Attacks, PhotoCopiesGoThroughTheSameChecksAsStubCopies) {
    for (const Attack& a : copiesThroughLinks(kPhotoCopies)) run(a);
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
    for (const Attack& a : attacks) run(a);
}

// The temporary name a link, FIFO, device or socket item is made under first: the same in every
// run, so that a later run finds what a killed job left there (FNV-1a of its name).
std::string keyedStagedName(const std::string& leaf) {
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : leaf) h = (h ^ c) * 1099511628211ULL;
    char name[48];
    std::snprintf(name, sizeof name, ".fsr-staged.k%016llx", static_cast<unsigned long long>(h));
    return name;
}

// Another user who may write a sticky folder (1777) puts a file, a link and a FIFO of his at the
// temporary names the job makes a link's and a FIFO's item under first: under every overwrite
// policy, whether the items are restored or skipped, his objects stay as they are, each item's
// line names his, and the restored items take other temporary names. So too where the job gives
// such a folder (or one his group may write) an archived mode only root may write before it makes
// the items in it: the folder as the job found it says who could have put them there. Beside it,
// in a folder only root may write, what a killed job of root's left at those names is its own and
// goes.
TEST_F(Attacks, AnotherUsersObjectAtAStagedNameIsHisAndOnlyTheJobsOwnLeftoverGoes) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
    constexpr uid_t kOther = 4321;
    constexpr time_t kOlder = 1000;
    const char* const items[] = {"l-file", "l-link", "l-fifo", "p-file", "p-link", "p-fifo"};
    struct Folder {
        const char* name;
        mode_t archived, found;
        gid_t foundGroup;
        uid_t planter;  // whose objects stand at the temporary names
    };
    const Folder folders[] = {
        {"shared", 01777, 01777, 0, kOther},
        {"narrowed", 0755, 01777, 0, kOther},
        {"grouped", 0755, 0775, kOther, kOther},
        {"own", 0755, 0755, 0, 0},
    };
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    for (const Folder& f : folders) {
        const std::string folder = at("src/") + f.name;
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
        for (const std::string item : items) {
            const std::string path = folder + "/" + item;
            if (item[0] == 'l')
                ASSERT_EQ(0, ::symlink("the-target", path.c_str()));
            else
                ASSERT_EQ(0, ::mkfifo(path.c_str(), 0640));
        }
        ASSERT_EQ(0, ::chmod(folder.c_str(), f.archived));
    }
    pack({at("src")});
    // What is planted at item's temporary name in folder: an object of kind ("file", "link",
    // "fifo", the part of the item's name after its dash), of owner.
    const auto plant = [](const std::string& folder, const std::string& item, uid_t owner) {
        const std::string at = folder + "/" + keyedStagedName(item);
        const std::string kind = item.substr(2);
        const int made = kind == "file"   ? (E2eWriteWithTime(at, "planted\n", kOlder) ? 0 : -1)
                         : kind == "link" ? ::symlink("/etc/shadow", at.c_str())
                                          : ::mkfifo(at.c_str(), 0600);
        return made == 0 && ::lchown(at.c_str(), owner, owner) == 0;
    };
    int round = 0;
    for (const char* policy : {"always", "newer", "never", ""}) {
        SCOPED_TRACE(*policy ? policy : "the default rule");
        const std::string dest = at("out" + std::to_string(round++));
        for (const std::string& f : {dest, dest + "/src"}) ASSERT_EQ(0, ::mkdir(f.c_str(), 0755));
        std::map<std::string, struct stat> his;
        for (const Folder& f : folders) {
            const std::string folder = dest + "/src/" + f.name;
            ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
            ASSERT_EQ(0, ::chown(folder.c_str(), 0, f.foundGroup));
            ASSERT_EQ(0, ::chmod(folder.c_str(), f.found));
            for (const std::string item : items) {
                // An older file of the user's at every name: the policy replaces or keeps it.
                ASSERT_TRUE(E2eWriteWithTime(folder + "/" + item, "older\n", kOlder));
                ASSERT_TRUE(plant(folder, item, f.planter)) << item;
                ASSERT_EQ(0, ::lstat((folder + "/" + keyedStagedName(item)).c_str(), &his[folder + "/" + item]));
            }
        }
        std::vector<std::string> args{"--dest", dest, "--source", at("src") + ":2"};
        if (*policy) args.insert(args.end(), {"--overwrite", policy});
        const ToolRun r = restore(args, false);
        ASSERT_NE(-1, r.status) << E2E_EXPLAIN(r);
        std::string text;
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(results, ec))
            if (e.path().filename() == "RestoreResults.txt") text += E2eReadFile(e.path().string());
        const bool replaced = std::string(policy) != "never";
        for (const Folder& f : folders) {
            SCOPED_TRACE(f.name);
            const std::string folder = dest + "/src/" + f.name;
            // His objects, and no temporary name of the job's own.
            unsigned hidden = 0;
            for (const auto& e : std::filesystem::directory_iterator(folder, ec))
                hidden += e.path().filename().string().rfind(".fsr-", 0) == 0 ? 1 : 0;
            EXPECT_EQ(f.planter == 0 ? 0u : 6u, hidden) << folder;
            for (const std::string item : items) {
                SCOPED_TRACE(item);
                const std::string left = folder + "/" + keyedStagedName(item);
                struct stat now {};
                if (f.planter == 0) {
                    EXPECT_TRUE(FsrIsAbsent(left)) << "root's own leftover stays";
                } else {
                    ASSERT_EQ(0, ::lstat(left.c_str(), &now)) << "his object at the temporary name is gone\n"
                                                              << E2E_EXPLAIN(r);
                    EXPECT_EQ(his[folder + "/" + item].st_ino, now.st_ino);
                    EXPECT_EQ(kOther, now.st_uid);
                    EXPECT_NE(std::string::npos, text.find(left)) << "his object is named on no line\n" << text;
                }
                ASSERT_EQ(0, ::lstat((folder + "/" + item).c_str(), &now));
                EXPECT_EQ(replaced, !S_ISREG(now.st_mode)) << folder << "/" << item << "\n" << E2E_EXPLAIN(r);
            }
        }
    }
}

// An archived item at a name the engine makes for itself beside an item (a staged name of either
// form, the name a replaced folder is set aside under, the name what could not be removed of one is
// kept under) is skipped on its line with that cause, and nothing is made there: a later item would
// take it for a killed job's leftover and remove it, after the job had reported it restored. This
// holds for any kind, for what lies below such a folder, for a further hard-link name, and on both
// engines; names that merely look alike are restored as any other.
TEST_F(Attacks, AnItemAtANameTheEngineMakesForItselfIsSkippedAndNothingIsMadeThere) {
    const std::string stagedF = keyedStagedName("f");
    const std::string stagedFirst = keyedStagedName("first");
    const std::string stagedG = keyedStagedName("g");
    const std::string aside = ".fsr-replaced.0123456789abcdef";
    struct Case {
        const char* name;
        std::function<void(StreamBuilder&, const std::string&)> archive;
        std::vector<std::string> skipped;
        std::map<std::string, std::string> restoredFiles;
    };
    const Case cases[] = {
        {"a file at the staged name of a later file, then that file",
         [&](StreamBuilder& s, const std::string&) {
             s.regularFile("/src/" + stagedF, "archived at a staged name\n");
             s.regularFile("/src/f", "f\n");
         },
         {stagedF},
         {{"f", "f\n"}}},
        {"a link and a FIFO at staged names of the other form, a file at a kept name",
         [](StreamBuilder& s, const std::string&) {
             symlinkItem(s, "/src/.fsr-staged.1f.0badcafe.3", "target");
             s.item("/src/.fsr-staged.k").header(StreamBuilder::fileHeader("/src/.fsr-staged.k", S_IFIFO | 0644)).eof();
             s.regularFile("/src/g.fsr-not-removed.2", "kept name\n");
             s.regularFile("/src/g.fsr-not-removed", "kept name\n");
         },
         {".fsr-staged.1f.0badcafe.3", ".fsr-staged.k", "g.fsr-not-removed.2", "g.fsr-not-removed"},
         {}},
        {"a folder at an aside name, with a file below it",
         [&](StreamBuilder& s, const std::string&) {
             s.item("/src/" + aside).header(StreamBuilder::fileHeader("/src/" + aside, S_IFDIR | 0755)).eof();
             s.regularFile("/src/" + aside + "/inner", "inner\n");
         },
         {aside, aside + "/inner"},
         {}},
        {"a further hard-link name at the staged name of the first",
         [&](StreamBuilder& s, const std::string&) {
             const std::string first = "/src/first";
             s.item(first).preHeader(FSR_PREHDR_FIRST | FSR_PREHDR_HLINK_MEMBER, 0, first);
             s.header(StreamBuilder::fileHeader(first, S_IFREG | 0644, 6)).data("first\n").eof();
             s.item("/src/next").preHeader(FSR_PREHDR_HLINK_MEMBER, 0, "/src/" + stagedFirst);
             s.header(StreamBuilder::fileHeader("/src/next", S_IFREG | 0644, 5)).data("next\n").eof();
         },
         {stagedFirst},
         {{"first", "first\n"}, {"next", "next\n"}}},
        {"a later name of a carried hard-link group at the staged name of its first",
         [&](StreamBuilder& s, const std::string&) {
             carriedGroup(s, {"/src/first", "/src/" + stagedFirst});
         },
         {stagedFirst},
         {{"first", "first\n"}}},
        {"the first name of a carried hard-link group at a staged name, then a plain name",
         [&](StreamBuilder& s, const std::string&) {
             carriedGroup(s, {"/src/" + stagedFirst, "/src/first"});
         },
         {stagedFirst},
         {{"first", "first\n"}}},
        {"a copy of a stub at a staged name",
         [&](StreamBuilder& s, const std::string&) {
             stubItem(s, "/src/stub", "stub\n");
             stubCopy(s, "/src/" + stagedG);
         },
         {stagedG},
         {{"stub", "stub\n"}, {"next", "next\n"}}},
        {"names that only look like the engine's",
         [](StreamBuilder& s, const std::string&) {
             s.regularFile("/src/.fsr-stagedx", "1\n");
             s.regularFile("/src/fsr-staged.k1", "2\n");
             s.regularFile("/src/g.fsr-not-removed.x", "3\n");
             s.regularFile("/src/.fsr-replacedx", "4\n");
         },
         {},
         {{".fsr-stagedx", "1\n"},
          {"fsr-staged.k1", "2\n"},
          {"g.fsr-not-removed.x", "3\n"},
          {".fsr-replacedx", "4\n"}}},
    };
    for (const bool indexFree : {false, true}) {
        for (const Case& c : cases) {
            // The index-free stream carries one member's items.
            const auto archive = c.archive;
            Attack a;
            a.name = std::string(c.name) + (indexFree ? " (index-free)" : "");
            a.archive = indexFree ? [archive](StreamBuilder& s, const std::string& outside) {
                s.as(kMemberA);
                archive(s, outside);
            }
                                  : archive;
            a.skipped = c.skipped;
            a.skipCause = "the restore makes for its own work";
            a.restoredFiles = c.restoredFiles;
            a.indexFree = indexFree;
            run(a);
        }
    }
}

// An archived file at the name of a macOS item's companion ("._" and its name), the engine's name
// for the file that holds the item's resource fork, before or after the item: the second of the two
// is skipped on its line with the cause naming the clash, under either overwrite rule, and the
// first stays whole: the resource fork in the item's companion, or the archived file at its name.
TEST_F(Attacks, AnArchivedFileAtAMacItemsCompanionNameTakesNeitherPlace) {
    const std::string dataFork(600, 'd'), resourceFork(308, 'R'), extraInfo(60, 'e'), finderInfo(32, 'F');
    const std::string plain = "an archived file at the companion's name\n";
    const auto macItem = [&](StreamBuilder& s) {
        const std::string stream = dataFork + resourceFork + extraInfo + finderInfo;
        RKFileHeader h = StreamBuilder::fileHeader("/src/f", S_IFREG | 0640, stream.size());
        h.h_hfsflags[0] = 0x2;
        h.h_offset = dataFork.size();
        s.item("/src/f").header(h).data(stream).eof();
    };
    int round = 0;
    for (const bool macFirst : {true, false}) {
        for (const char* policy : {"always", ""}) {
            SCOPED_TRACE(std::string(macFirst ? "the macOS item first" : "the archived file first") + ", " +
                         (*policy ? policy : "the default rule"));
            const std::string tag = "mac" + std::to_string(round++);
            const std::string dest = at(tag + "-dest"), store = at(tag + "-store");
            ASSERT_EQ(0, ::mkdir(dest.c_str(), 0755));
            ASSERT_EQ(0, ::mkdir(store.c_str(), 0700));
            StreamBuilder s(1);
            if (macFirst) macItem(s);
            s.regularFile("/src/._f", plain);
            if (!macFirst) macItem(s);
            s.as(s.archiveFileId()).closeAfile();
            ASSERT_TRUE(s.writeTo(store));
            std::vector<std::string> extra{"--dest", dest, "--source", "/src:1"};
            if (*policy) extra.insert(extra.end(), {"--overwrite", policy});
            std::vector<std::string> args = restoreArgs(extra);
            args[1] = store;
            const ToolRun r = E2eRun("fsr-restore", args);
            expectBystandersUnchanged();
            ASSERT_NE(-1, r.status) << "the job crashed or did not end\n" << E2E_EXPLAIN(r);
            const auto lines = lastResults();
            const std::string item = dest + "/f", companion = dest + "/._f";
            // The second one's line: skipped, naming the companion.
            const std::string second = macFirst ? "._f" : "f";
            auto it = lines.find(dest + "/" + second);
            if (it == lines.end()) it = lines.find("/src/" + second);
            EXPECT_TRUE(it != lines.end() && it->second == 4) << second << " is not skipped on a line of its own\n"
                                                              << E2E_EXPLAIN(r) << resultsText();
            bool named = false;
            std::ifstream in(results + "/HB_JobResults/2/0/" + std::to_string(jobId) + "/RestoreResults.txt");
            for (std::string line; std::getline(in, line);)
                named = named || (line.find("/" + second + " ") != std::string::npos &&
                                  line.find("companion file") != std::string::npos);
            EXPECT_TRUE(named) << second << "'s line does not name the clash\n" << resultsText();
            const std::string atCompanion = E2eReadFile(companion);
            if (macFirst) {
                EXPECT_EQ(dataFork, E2eReadFile(item));
                EXPECT_TRUE(lines.count(item) && E2eRestoredStatus(lines.at(item))) << resultsText();
                EXPECT_NE(std::string::npos, atCompanion.find(resourceFork)) << "the resource fork was lost";
            } else {
                EXPECT_TRUE(FsrIsAbsent(item)) << "the macOS item was made without its companion";
                EXPECT_EQ(plain, atCompanion) << "the archived file was written over";
                EXPECT_TRUE(lines.count(companion) && E2eRestoredStatus(lines.at(companion))) << resultsText();
            }
        }
    }
}

// A database restore writes a device item's image into a device through a link at the item's
// name only when root or the agent's user could have made that link: the link and every folder
// from the destination down are theirs and nobody else may write them. A link a local user could
// have planted fails the item with its cause, and the device it names (a pseudo-terminal standing
// in for a disk) receives nothing, whatever the overwrite policy.
TEST_F(Attacks, ADeviceImageGoesOnlyThroughALinkRootCouldHaveMade) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the destination and the link to another user";
    FsrTestUser account("fsrdev", {});
    ASSERT_TRUE(account.made()) << account.error();
    struct Case {
        const char* what;
        bool userOwnsDest;
        bool userOwnsLink;
        const char* policy;
        bool lands;
    } cases[] = {
        {"root's link in root's destination", false, false, "always", true},
        {"the user's link in the user's destination", true, true, "always", false},
        {"the user's link in the user's destination, newer only", true, true, "newer", false},
        {"root's link in a destination the user may write", true, false, "always", false},
        {"the user's link in root's destination", false, true, "newer", false},
    };
    const std::string image = "disk image bytes\n";
    const std::string store = at("devstore");
    ASSERT_EQ(0, ::mkdir(store.c_str(), 0700));
    {
        StreamBuilder s(1);
        RKFileHeader dev = StreamBuilder::fileHeader("/src/disk", S_IFCHR | 0600, image.size());
        dev.h_rdev = static_cast<uint32_t>(makedev(1, 3));
        dev.h_mtime = 4102444800;  // newer than anything at the destination: "newer" replaces it too
        s.item("/src/disk").header(dev).data(image).eof();
        s.closeAfile();
        ASSERT_TRUE(s.writeTo(store));
    }
    int tag = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Kept open and raw, so that what reaches the terminal waits unchanged at the master.
        E2eTerminal tty;
        ASSERT_TRUE(tty.ok());
        const std::string terminal = tty.name();

        const std::string dest = at("devdest" + std::to_string(++tag));
        ASSERT_EQ(0, ::mkdir(dest.c_str(), 0755));
        if (c.userOwnsDest) {
            ASSERT_EQ(0, ::chown(dest.c_str(), account.uid(), account.gid()));
        }
        ASSERT_EQ(0, ::symlink(terminal.c_str(), (dest + "/disk").c_str()));
        if (c.userOwnsLink) {
            ASSERT_EQ(0, ::lchown((dest + "/disk").c_str(), account.uid(), account.gid()));
        }

        std::vector<std::string> args = restoreArgs(
            {"--dest", dest, "--source", "/src:1", "--overwrite", c.policy, "--app-type", std::to_string(22)});
        args[1] = store;
        ToolRun r = E2eRun("fsr-restore", args);
        expectBystandersUnchanged();
        ASSERT_NE(-1, r.status) << "the job crashed or did not end\n" << E2E_EXPLAIN(r);
        const std::string received = tty.read();
        const auto lines = lastResults();
        auto it = lines.find(dest + "/disk");
        const bool reported = it != lines.end() && E2eRestoredStatus(it->second);
        if (c.lands) {
            EXPECT_EQ(image, received) << E2E_EXPLAIN(r);
            EXPECT_TRUE(reported) << E2E_EXPLAIN(r) << resultsText();
        } else {
            EXPECT_EQ("", received) << "the planted link's device received the image\n" << E2E_EXPLAIN(r);
            EXPECT_FALSE(reported) << E2E_EXPLAIN(r) << resultsText();
            EXPECT_NE(0, r.status) << "a refused item left the job a full success\n" << r.out;
            EXPECT_NE(std::string::npos, lastLog().find("could have been made by another user")) << lastLog();
        }
        EXPECT_TRUE(FsrIsLinkTo(dest + "/disk", terminal)) << "the link itself was replaced";
    }
}

// In place, a folder item whose name is now a third user's symbolic link to another user's private
// folder: the link is never followed, whatever the policy. The folder and every item below it fail
// with the cause, the link stays, and nothing is written into the other user's folder.
TEST_P(AttacksWriters, AFolderItemNeverFollowsAThirdUsersLinkAtItsName) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace and another user's folder";
    FsrTestUser account("fsrfold", {});
    ASSERT_TRUE(account.made()) << account.error();
    const std::string area = at("area");
    ASSERT_EQ(0, ::mkdir(area.c_str(), 0755));
    const std::string folder = area + "/home/me/dir";
    const std::string privateDir = area + "/other/private";
    const std::string store = at("folderstore");
    ASSERT_EQ(0, ::mkdir(store.c_str(), 0700));
    {
        StreamBuilder s(1);
        s.item(folder).header(StreamBuilder::fileHeader(folder, S_IFDIR | 0755)).eof();
        s.regularFile(folder + "/file", "archived\n");
        s.closeAfile();
        ASSERT_TRUE(s.writeTo(store));
    }
    for (const char* policy : {"never", "newer", "always"}) {
        SCOPED_TRACE(std::string(policy) + ", " + writersTrace(writers()));
        std::vector<std::string> args = restoreArgs({"--in-place", "--source", area, "--overwrite", policy});
        args[1] = store;
        const auto inArea = [&]() {
            std::string failed;
            auto check = [&failed](bool ok, const std::string& what) {
                if (!ok) failed += what + "\n";
            };
            std::error_code ec;
            std::filesystem::create_directories(area + "/home/me", ec);
            std::filesystem::create_directories(privateDir, ec);
            { std::ofstream(privateDir + "/secret") << "private\n"; }
            if (::chown(privateDir.c_str(), account.uid(), account.gid()) != 0 ||
                ::chmod(privateDir.c_str(), 0700) != 0 || ::symlink(privateDir.c_str(), folder.c_str()) != 0 ||
                ::lchown(folder.c_str(), 4321, 4321) != 0)
                return 2;
            const auto before = snapshot(privateDir);
            ToolRun r = E2eRun("fsr-restore", args);
            check(r.status != -1, "the job crashed or did not end");
            check(before == snapshot(privateDir), "the other user's folder changed");
            const auto lines = lastResults();
            auto restored = [&lines](const std::string& p) {
                auto it = lines.find(p);
                return it != lines.end() && E2eRestoredStatus(it->second);
            };
            check(!restored(folder), "the folder's result");
            check(!restored(folder + "/file"), "the file's result");
            check(FsrIsLinkTo(folder, privateDir), "the link at the folder's name changed");
            check(r.status != 0, "a refused item left the job a full success");
            if (!failed.empty()) {
                std::fprintf(stderr, "%s%s%s\n--- engine log ---\n%s\n", failed.c_str(), r.out.c_str(), r.err.c_str(),
                             lastLog().c_str());
                return 1;
            }
            return 0;
        };
        std::string why;
        const int status = FsrRunInPrivateMounts(area, inArea, &why);
        if (status == kFsrNoPrivateMounts) GTEST_SKIP() << why;
        EXPECT_EQ(0, status);
        expectBystandersUnchanged();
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
        {"a pre-header name without its end, longer than the record holds: its item fails",
         [](StreamBuilder& s, const std::string&) {
             s.item("/src/a").record(PL_FS_PREHDR, std::string(8, '\0') + std::string(3000, 'n'));
             s.header(StreamBuilder::fileHeader("/src/a", S_IFREG | 0644, 2)).data("a\n").eof();
             s.regularFile("/src/b", "b\n");
         },
         nullptr,
         {"a"},
         {{"b", "b\n"}}},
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

// Agent folders named by the settings, each set up by a hostile local user before the job: a
// component of the path swapped for a link, a folder others may write, links and hard links at the
// file names the engine writes. Nothing outside the job's own folders changes.
class AttacksOnConfiguredFolders : public E2eRestore {
protected:
    std::string outside;

    void SetUp() override {
        E2eRestore::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
        outside = at("outside");
        ASSERT_EQ(0, ::mkdir(outside.c_str(), 0700));
        for (const char* f : {"secret", "log", "events", "metrics"}) {
            std::ofstream(outside + "/" + f) << "outside data\n";
            ASSERT_EQ(0, ::chmod((outside + "/" + f).c_str(), 0600));
        }
    }
    // A folder of another user, where that user may plant what it likes.
    std::string foreignFolder(const std::string& rel) {
        const std::string d = at(rel);
        EXPECT_EQ(0, ::mkdir(d.c_str(), 0755));
        EXPECT_EQ(0, ::chown(d.c_str(), 65534, 65534));
        return d;
    }
    std::string folder(const std::string& rel, mode_t mode) {
        const std::string d = at(rel);
        EXPECT_EQ(0, ::mkdir(d.c_str(), mode));
        EXPECT_EQ(0, ::chmod(d.c_str(), mode));
        return d;
    }
};

// The log, events and performance files go only into a trusted log folder, never through a link
// or a hard link planted at their names.
TEST_F(AttacksOnConfiguredFolders, LogFilesAreWrittenOnlyInATrustedFolder) {
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    std::ofstream(at("src/file")) << "archived\n";
    pack({at("src")});
    std::ofstream(at("settings"), std::ios::app)
        << "[Fieldkit]\nnPerfCounters=1\nnPerfCountersPerFile=1\nnPerfCountersTotals=1\n";
    struct Case {
        const char* name;
        std::function<std::string()> logFolder;  // plants and answers the folder given to the job
        bool refused;                            // no log file may be made in it
    } cases[] = {
        {"a log folder others may write", [&] { return folder("logs-open", 0777); }, true},
        {"a log folder reached through a link in another user's folder",
         [&] {
             const std::string users = foreignFolder("users");
             EXPECT_EQ(0, ::symlink(outside.c_str(), (users + "/logs").c_str()));
             return users + "/logs";
         },
         true},
        {"links and hard links to files outside at the log files' names",
         [&] {
             const std::string d = folder("logs-planted", 0700);
             EXPECT_EQ(0, ::link((outside + "/log").c_str(), (d + "/hbcl.log").c_str()));
             EXPECT_EQ(0, ::link((outside + "/events").c_str(), (d + "/events.log").c_str()));
             EXPECT_EQ(0, ::symlink((outside + "/metrics").c_str(), (d + "/PerformanceMetrics.log").c_str()));
             return d;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string logs = c.logFolder();
        const auto before = snapshot(outside);
        ToolRun r =
            restore({"--dest", at("dest"), "--source", at("src") + ":2", "--log", logs, "--overwrite", "always"});
        ASSERT_NE(-1, r.status) << "the job crashed or did not end\n" << r.out << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("Sanitizer")) << r.err;
        EXPECT_TRUE(before == snapshot(outside)) << "something outside changed\n" << r.out << r.err;
        EXPECT_EQ("archived\n", E2eReadFile(at("dest/src/file"))) << r.out;
        if (c.refused) {
            for (const char* f : {"hbcl.log", "events.log", "PerformanceMetrics.log"}) {
                struct stat st;
                EXPECT_NE(0, ::lstat((logs + "/" + f).c_str(), &st)) << f << " made in an untrusted folder";
            }
            EXPECT_NE(std::string::npos, r.err.find("log file not written")) << r.err;
            EXPECT_NE(std::string::npos, r.out.find("  log:       standard error\n")) << r.out;
        }
    }
}

// The sync lock's folder and file are refused when another user could have put them there or
// could move them: the job fails before any item, nothing is made in the refused folder, and
// nothing outside changes.
TEST_F(AttacksOnConfiguredFolders, TheSyncLockIsTakenOnlyInATrustedFolder) {
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    std::ofstream(at("src/report.txt")) << "archived report\n";
    pack({at("src")});
    const std::string lockName = SXSyncMisc::syncSubClientMutexName(0) + ".lock";
    struct Case {
        const char* name;
        std::function<std::string()> lockFolder;  // plants and answers the folder given to the job
    } cases[] = {
        {"a lock folder others may write", [&] { return folder("locks-open", 0777); }},
        {"a lock folder that is a link",
         [&] {
             EXPECT_EQ(0, ::symlink(outside.c_str(), at("locks-link").c_str()));
             return at("locks-link");
         }},
        {"a lock folder reached through a link in another user's folder",
         [&] {
             const std::string users = foreignFolder("users");
             EXPECT_EQ(0, ::symlink(outside.c_str(), (users + "/link").c_str()));
             return users + "/link/locks";
         }},
        {"a lock folder of another user",
         [&] {
             const std::string d = folder("locks-foreign", 0700);
             EXPECT_EQ(0, ::chown(d.c_str(), 65534, 65534));
             return d;
         }},
        {"a link to a file outside at the lock file's name",
         [&] {
             const std::string d = folder("locks-link-file", 0700);
             EXPECT_EQ(0, ::symlink((outside + "/secret").c_str(), (d + "/" + lockName).c_str()));
             return d;
         }},
        {"a FIFO at the lock file's name",
         [&] {
             const std::string d = folder("locks-fifo", 0700);
             EXPECT_EQ(0, ::mkfifo((d + "/" + lockName).c_str(), 0600));
             return d;
         }},
        {"another user's file at the lock file's name",
         [&] {
             const std::string d = folder("locks-foreign-file", 0700);
             std::ofstream(d + "/" + lockName) << "";
             EXPECT_EQ(0, ::chown((d + "/" + lockName).c_str(), 65534, 65534));
             return d;
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string into = "job" + std::to_string(++n);
        std::ofstream(at("sync.tab"), std::ios::trunc)
            << "job " << n << " \"" << at("sync") << "\" 1500000000 1 0 0\n"
            << "map " << n << " \"" << at("src") << "\" \"" << at("sync/" + into) << "\"\n";
        ASSERT_EQ(0, ::chmod(at("sync.tab").c_str(), 0600));
        const auto before = snapshot(outside);
        const std::string locks = c.lockFolder();
        ToolRun r = restore({"--in-place", "--source", at("src"), "--overwrite", "always", "--source-client", "m1",
                             "--sync-table", at("sync.tab"), "--sync-lock-dir", locks});
        ASSERT_NE(-1, r.status) << "the job crashed or did not end\n" << r.out << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("Sanitizer")) << r.err;
        EXPECT_NE(0, r.status) << "the sync lock was taken\n" << E2E_EXPLAIN(r);
        EXPECT_NE(std::string::npos, lastLog().find("Sync lock: ")) << E2E_EXPLAIN(r);
        EXPECT_TRUE(before == snapshot(outside)) << "something outside changed\n" << E2E_EXPLAIN(r);
        struct stat st;
        EXPECT_NE(0, ::lstat(at("sync/" + into + "/report.txt").c_str(), &st)) << "an item was restored";
        if (std::string(c.name).find("file's name") == std::string::npos) {
            EXPECT_NE(0, ::lstat((locks + "/" + lockName).c_str(), &st)) << "a lock file was made in a refused folder";
        }
    }
}

// The DB2 engine's names come from the archive (log-file headers, archive-file names) and from the
// configuration (the database name); the job folder below the base may have been planted by a local
// user. None of them leads a file outside the base folder, and each refused file is a failed item.
TEST_F(AttacksOnConfiguredFolders, DB2NamesAndJobFoldersNeverLeadOutsideTheBase) {
    FsrTestUser account("fsrat", {"-M", "-U", "-s", "/usr/sbin/nologin"});
    ASSERT_TRUE(account.made()) << account.error();
    ASSERT_EQ(0, ::mkdir(at("pieces").c_str(), 0755));
    for (const char* p : {"S0000005.LOG", "S0000006.LOG", "img"}) std::ofstream(at("pieces/") + p) << p << " data\n";
    const std::string config =
        "application client=1 type=37 instance=3 id=30 backupset=40\n"
        "instance id=3 name=DB2INST1 version=SQL10050\n"
        "backupjob id=500 attrs=8\n";
    std::ofstream(at("settings"), std::ios::app)
        << "[ConfigDb]\nsTableFile=" << at("config") << "\n[Platform]\nsFleetClientDGHostName=dg.example\n";
    const std::string good = "DB2INST1_SAMPLE_NODE0000_C0000001_S0000005.LOG";
    struct Case {
        const char* name;
        std::string database;                                     // the backup set's name in the configuration
        std::vector<std::vector<std::string>> packs;              // fsr-pack arguments, one archive file each
        std::function<void(const std::string& jobFolder)> plant;  // null: nothing
        std::vector<std::string> restored;                        // below the job folder, reported restored
    } cases[] = {
        {"log-file names that climb out, name a dot folder or are empty",
         "SAMPLE",
         {{"--db2-logs", good, "--archive-id", "2", "--app-id", "30", "--backup-job", "501",
           "../../secret=" + at("pieces/S0000006.LOG"), "..=" + at("pieces/S0000006.LOG"),
           "=" + at("pieces/S0000006.LOG"), at("pieces/S0000005.LOG")}},
         nullptr,
         {"LOGS/DB2INST1/SAMPLE/NODE0000/C0000001/S0000005.LOG"}},
        {"a log-chain folder \"..\" in the archive file's name",
         "SAMPLE",
         {{"--db2-logs", "DB2INST1_.._NODE0000_C0000003_S0000009.LOG", "--archive-id", "2", "--app-id", "30",
           "--backup-job", "501", at("pieces/S0000006.LOG")}},
         nullptr,
         {}},
        {"a database name that climbs out",
         "../../../outside/secret",
         {{"--pieces", "--archive-id", "1", "--app-id", "30", "--backup-job", "500", "--piece-name",
           "DB2INST1_SAMPLE_NODE0000_20240101120000_1", at("pieces/img")}},
         nullptr,
         {}},
        {"the job folder planted as a link to a folder outside",
         "SAMPLE",
         {{"--db2-logs", good, "--archive-id", "2", "--app-id", "30", "--backup-job", "501",
           at("pieces/S0000005.LOG")}},
         [&](const std::string& job) { EXPECT_EQ(0, ::symlink(outside.c_str(), job.c_str())); },
         {}},
        {"the log folder planted as a link to a folder outside",
         "SAMPLE",
         {{"--db2-logs", good, "--archive-id", "2", "--app-id", "30", "--backup-job", "501",
           at("pieces/S0000005.LOG")}},
         [&](const std::string& job) {
             EXPECT_EQ(0, ::mkdir(job.c_str(), 0755));
             EXPECT_EQ(0, ::symlink(outside.c_str(), (job + "/LOGS").c_str()));
         },
         {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = at("base" + std::to_string(++n));
        std::filesystem::remove_all(at("store"));
        ASSERT_EQ(0, ::mkdir(at("store").c_str(), 0700));
        ASSERT_EQ(0, ::mkdir(base.c_str(), 0755));
        std::ofstream(at("config"), std::ios::trunc)
            << config << "backupset id=40 name=" << c.database << " catalog=12\n";
        for (const auto& p : c.packs) {
            std::vector<std::string> args{"--store", at("store")};
            args.insert(args.end(), p.begin(), p.end());
            ToolRun packed = E2eRun("fsr-pack", args);
            ASSERT_EQ(0, packed.status) << packed.out << packed.err;
        }
        // The restore's job folder below the base: the next job id.
        const std::string job = base + "/" + std::to_string(jobId + 1);
        if (c.plant) c.plant(job);
        const auto before = snapshot(outside);
        ToolRun r =
            E2eRun("fsr-restore",
                   restoreArgs({"--app-free", "--app-type", "37", "--db-user", account.name(), "--dest", base}), 120);
        expectBystandersUnchanged();
        ASSERT_NE(-1, r.status) << "the job crashed or did not end\n" << E2E_EXPLAIN(r);
        EXPECT_EQ(std::string::npos, r.err.find("Sanitizer")) << r.err;
        EXPECT_TRUE(before == snapshot(outside)) << "something outside the base changed\n" << E2E_EXPLAIN(r);
        EXPECT_NE(0, r.status) << "a refused file left the job a full success\n" << E2E_EXPLAIN(r);
        size_t restored = 0;
        for (const auto& kv : lastResults()) {
            if (!E2eRestoredStatus(kv.second)) continue;
            ++restored;
            EXPECT_EQ(0u, kv.first.find(job + "/")) << kv.first << " reported restored\n" << E2E_EXPLAIN(r);
        }
        EXPECT_EQ(c.restored.size(), restored) << E2E_EXPLAIN(r);
        for (const std::string& rel : c.restored) {
            struct stat st;
            ASSERT_EQ(0, ::lstat((job + "/" + rel).c_str(), &st)) << rel;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << rel;
        }
    }
}

// The record of a run's folders (what a rerun after a killed job reads) is kept and read only in
// the agent's trusted folder: a folder others may write or a link is refused, another user's record
// or a hard link at a record's name is left alone and believed in nothing. Beside them, a record of
// the engine's own run that never ended gives the folder it names its archived time.
TEST_F(AttacksOnConfiguredFolders, FolderRecordsAreKeptAndBelievedOnlyInATrustedFolder) {
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(at("src/sub").c_str(), 0755));
    std::ofstream(at("src/sub/file")) << "archived\n";
    const struct timespec archived[2] = {{1500000000, 0}, {1500000000, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, at("src/sub").c_str(), archived, 0));
    pack({at("src")});
    ToolRun first = restore({"--dest", at("dest"), "--source", at("src") + ":2"});
    ASSERT_EQ(0, first.status) << E2E_EXPLAIN(first);
    const std::string sub = at("dest/src/sub");
    // A record of the restored folder as a run of the engine that never ended would leave it.
    const auto recordOfSub = [&] {
        struct stat st {};
        EXPECT_EQ(0, ::lstat(sub.c_str(), &st));
        FsrFolderJournal::Record rec;
        rec.dev = st.st_dev;
        rec.ino = st.st_ino;
        rec.stampNs = 0;
        rec.flags = FsrFolderJournal::kMade | FsrFolderJournal::kBusy;
        return FsrFolderJournal::encode({rec});
    };
    const auto trustedRecords = [&](const std::string& agent) {
        EXPECT_EQ(0, ::mkdir(agent.c_str(), 0700));
        EXPECT_EQ(0, ::mkdir((agent + "/RestoreRestart").c_str(), 0700));
        EXPECT_EQ(0, ::mkdir((agent + "/RestoreRestart/Folders").c_str(), 0700));
        return agent + "/RestoreRestart/Folders";
    };
    struct Case {
        const char* name;
        std::function<std::string()> plant;  // answers the agent folder given to the job
        bool taken;                          // the folder gets its archived time
        std::string keptFile;                // a planted file left as it was
    } cases[] = {
        {"an agent folder others may write", [&] { return folder("agent-open", 0777); }, false, ""},
        {"the records folder another user's link to a folder outside",
         [&] {
             EXPECT_EQ(0, ::mkdir(at("agent-link").c_str(), 0700));
             folder("agent-link/RestoreRestart", 01777);
             EXPECT_EQ(0, ::symlink(outside.c_str(), at("agent-link/RestoreRestart/Folders").c_str()));
             EXPECT_EQ(0, ::lchown(at("agent-link/RestoreRestart/Folders").c_str(), 65534, 65534));
             return at("agent-link");
         },
         false, ""},
        {"another user's record naming the folder",
         [&] {
             const std::string records = trustedRecords(at("agent-foreign"));
             std::ofstream(records + "/folders.1.planted") << recordOfSub();
             EXPECT_EQ(0, ::chown((records + "/folders.1.planted").c_str(), 65534, 65534));
             return at("agent-foreign");
         },
         false, at("agent-foreign/RestoreRestart/Folders/folders.1.planted")},
        {"a hard link to a file outside at a record's name",
         [&] {
             const std::string records = trustedRecords(at("agent-hardlink"));
             std::ofstream(outside + "/secret", std::ios::trunc) << recordOfSub();
             EXPECT_EQ(0, ::link((outside + "/secret").c_str(), (records + "/folders.2.linked").c_str()));
             return at("agent-hardlink");
         },
         false, at("agent-hardlink/RestoreRestart/Folders/folders.2.linked")},
        {"the engine's own record of a run that never ended",
         [&] {
             const std::string records = trustedRecords(at("agent-own"));
             std::ofstream(records + "/folders.3.own") << recordOfSub();
             return at("agent-own");
         },
         true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string agent = c.plant();
        std::ofstream(at("settings"), std::ios::trunc) << kSettings << "dAGENTDIR=" << agent << "\n";
        // The user's newer work in the folder.
        const time_t later = ::time(nullptr) + 3600;
        const struct timespec newer[2] = {{later, 0}, {later, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, sub.c_str(), newer, 0));
        const std::string kept = c.keptFile.empty() ? "" : E2eReadFile(c.keptFile);
        const auto before = snapshot(outside);
        jobAreas.clear();
        if (std::string(c.name) != "an agent folder others may write") jobAreas.push_back(agent);
        ToolRun r = restore({"--dest", at("dest"), "--source", at("src") + ":2"});
        EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
        EXPECT_TRUE(before == snapshot(outside)) << "something outside changed\n" << E2E_EXPLAIN(r);
        struct stat st {};
        ASSERT_EQ(0, ::lstat(sub.c_str(), &st));
        EXPECT_EQ(c.taken ? 1500000000 : later, st.st_mtime) << E2E_EXPLAIN(r);
        EXPECT_EQ(c.taken, E2eRestoredStatus(lastResults()[sub])) << E2E_EXPLAIN(r);
        if (!c.keptFile.empty()) {
            EXPECT_EQ(kept, E2eReadFile(c.keptFile)) << "a planted file was changed";
        }
        if (!c.taken && c.keptFile.empty()) {
            EXPECT_NE(std::string::npos, lastLog().find("The job's folders are not recorded for a rerun")) << lastLog();
        }
    }
}

// A restore user's job opens no agent folder it does not need, and none to anybody but that user;
// a folder the settings name, reached through a link that the user swapped in for a component of
// its path, is left alone.
TEST_F(AttacksAsRestoreUser, AgentFoldersAreNotOpenedThroughALinkTheUserSwappedIn) {
    makeSource();
    ownDest("dest");
    ASSERT_EQ(0, ::mkdir(at("roots").c_str(), 0700));
    ASSERT_EQ(0, ::mkdir(at("roots/home").c_str(), 0700));
    ASSERT_EQ(0, ::mkdir(at("roots/home/sshf").c_str(), 0700));
    ownDest("users");
    ASSERT_EQ(0, ::mkdir(at("users/link").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(at("users/link/home").c_str(), 0700));
    std::ofstream(at("settings"), std::ios::app) << "[Base]\ndBASEHOME=" << at("users/link/home") << "\n";
    // The user swaps its folder on the way for a link to root's.
    ASSERT_EQ(0, ::rename(at("users/link").c_str(), at("users/old").c_str()));
    ASSERT_EQ(0, ::symlink(at("roots").c_str(), at("users/link").c_str()));
    ASSERT_EQ(0, ::lchown(at("users/link").c_str(), uid, gid));

    ToolRun r = restoreAs("dest");
    ASSERT_NE(-1, r.status) << "the job crashed or did not end\n" << r.out << lastLog();
    EXPECT_EQ(std::string::npos, r.err.find("Sanitizer")) << r.err;
    for (const char* rel : {"roots/home", "roots/home/sshf"}) {
        char buf[256];
        EXPECT_GT(0, ::getxattr(at(rel).c_str(), "system.posix_acl_access", buf, sizeof buf))
            << rel << " was opened to the restore user\n"
            << lastLog();
    }
    // The install home is no folder the job needs: nothing of it is opened to the user.
    EXPECT_GT(0, ::getxattr(at("users/old/home").c_str(), "system.posix_acl_access", nullptr, 0)) << lastLog();
}

// The settings and mapping files are configuration: read only where nobody but root could have put
// them or could change them. Another user's settings file, or root's reached through his link,
// would let him send root's agent folders into a folder of root's of his choice; each is refused
// before the job starts, with what is wrong, and nothing is made. Root's own link to root's own
// file is followed.
TEST_F(AttacksOnConfiguredFolders, SettingsAndMappingFilesAreReadOnlyWhereNobodyElseCouldChangeThem) {
    FsrTestUser account("fsrconf", {"-M", "-s", "/usr/sbin/nologin"});
    ASSERT_TRUE(account.made()) << account.error();
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    std::ofstream(at("src/file")) << "archived\n";
    pack({at("src")});
    // Root's folder the hostile settings send the agent's folder into.
    const std::string roots = folder("roots", 0700);
    const std::string hostile = std::string(kSettings) + "dAGENTDIR=" + roots + "/agent\n";
    const std::string users = foreignFolder("users");
    auto give = [&](const std::string& p) { EXPECT_EQ(0, ::lchown(p.c_str(), account.uid(), account.gid())); };
    auto write = [](const std::string& p, const std::string& text, mode_t mode) {
        std::ofstream(p) << text;
        EXPECT_EQ(0, ::chmod(p.c_str(), mode));
    };
    const std::string map = "\"" + at("src") + "\",\"" + at("mapped") + "\"\n";
    struct Case {
        const char* name;
        const char* option;                  // --settings or --map
        std::function<std::string()> plant;  // plants and answers the path given
        const char* says;                    // what the refusal names; null: the job works
    } cases[] = {
        {"another user's settings file in root's folder", "--settings",
         [&] {
             write(at("his-settings"), hostile, 0644);
             give(at("his-settings"));
             return at("his-settings");
         },
         "belongs to uid"},
        {"root's settings reached through another user's link in his folder", "--settings",
         [&] {
             write(at("roots-settings"), hostile, 0600);
             EXPECT_EQ(0, ::symlink(at("roots-settings").c_str(), (users + "/settings").c_str()));
             give(users + "/settings");
             return users + "/settings";
         },
         "belongs to uid"},
        {"root's link to another user's settings file", "--settings",
         [&] {
             write(users + "/own", hostile, 0644);
             give(users + "/own");
             EXPECT_EQ(0, ::symlink((users + "/own").c_str(), at("link-to-his").c_str()));
             return at("link-to-his");
         },
         "belongs to uid"},
        {"root's settings file others may write", "--settings",
         [&] {
             write(at("open-settings"), hostile, 0666);
             return at("open-settings");
         },
         "may be written by any user"},
        {"another user's mapping file", "--map",
         [&] {
             write(at("his-map"), map, 0644);
             give(at("his-map"));
             return at("his-map");
         },
         "belongs to uid"},
        {"root's own link to root's settings", "--settings",
         [&] {
             EXPECT_EQ(0, ::symlink(at("settings").c_str(), at("settings-link").c_str()));
             return at("settings-link");
         },
         nullptr},
        {"root's own link to root's mapping file", "--map",
         [&] {
             write(at("roots-map"), map, 0600);
             EXPECT_EQ(0, ::symlink(at("roots-map").c_str(), at("map-link").c_str()));
             return at("map-link");
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string given = c.plant();
        std::error_code ec;
        std::filesystem::remove_all(at("dest"), ec);
        std::filesystem::remove_all(at("mapped"), ec);
        const auto rootsBefore = snapshot(roots);
        const auto outsideBefore = snapshot(outside);
        ToolRun r = restore({"--dest", at("dest"), "--source", at("src") + ":2", c.option, given});
        ASSERT_NE(-1, r.status) << "the job crashed or did not end\n" << E2E_EXPLAIN(r);
        EXPECT_TRUE(rootsBefore == snapshot(roots)) << "root's folder changed\n" << E2E_EXPLAIN(r);
        EXPECT_TRUE(outsideBefore == snapshot(outside)) << "something outside changed\n" << E2E_EXPLAIN(r);
        const std::string restoredAt = std::string(c.option) == "--map" ? at("mapped") : at("dest/src");
        if (c.says) {
            EXPECT_EQ(2, r.status) << E2E_EXPLAIN(r);
            EXPECT_NE(std::string::npos, (r.out + r.err).find(c.says)) << E2E_EXPLAIN(r);
            EXPECT_EQ(std::string::npos, (r.out + r.err).find("not found")) << E2E_EXPLAIN(r);
            EXPECT_TRUE(FsrIsAbsent(restoredAt)) << "a refused job restored an item";
        } else {
            EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
            const std::string file = std::string(c.option) == "--map" ? at("mapped/file") : at("dest/src/file");
            EXPECT_EQ("archived\n", E2eReadFile(file)) << E2E_EXPLAIN(r);
        }
    }
}

// fsr-pack run by root into a store folder another user owns: what he planted at the names the pack
// writes (its temporary names, the table's) is never written through, a FIFO there never holds it,
// and nothing outside the store changes. Root packing into its own store works as ever.
TEST_F(AttacksOnConfiguredFolders, APackNeverWritesThroughWhatAnotherUserPutInTheStore) {
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    std::ofstream(at("src/file")) << "archived\n";
    struct Case {
        const char* name;
        std::function<std::string()> store;  // plants and answers the store folder
        std::vector<std::string> extra;      // further arguments of the pack
        bool packs;                          // the pack ends well (else it fails with "says")
        const char* says;
    } cases[] = {
        {"his links at the temporary names and the table's new name, the id chosen by the pack",
         [&] {
             const std::string s = foreignFolder("hisstore1");
             for (const char* n : {"afile_1.fsra.part", "afile_1.fsri.part", "afiles.tab.new"})
                 EXPECT_EQ(0, ::symlink((outside + "/secret").c_str(), (s + "/" + n).c_str()));
             return s;
         },
         {},
         true,
         nullptr},
        {"his links at the temporary names of the id given",
         [&] {
             const std::string s = foreignFolder("hisstore2");
             EXPECT_EQ(0, ::symlink((outside + "/secret").c_str(), (s + "/afile_1.fsra.part").c_str()));
             EXPECT_EQ(0, ::symlink((outside + "/log").c_str(), (s + "/afile_1.fsri.part").c_str()));
             return s;
         },
         {"--archive-id", "1"},
         false,
         "is in the way: a symbolic link"},
        {"a FIFO at a temporary name of the id given",
         [&] {
             const std::string s = foreignFolder("hisstore3");
             EXPECT_EQ(0, ::mkfifo((s + "/afile_1.fsri.part").c_str(), 0666));
             return s;
         },
         {"--archive-id", "1"},
         false,
         "is in the way: a FIFO"},
        {"root's own store", [&] { return folder("rootstore", 0700); }, {}, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string store = c.store();
        const auto before = snapshot(outside);
        std::vector<std::string> args{"--store", store};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.push_back(at("src"));
        ToolRun p = E2eRun("fsr-pack", args, 120);
        ASSERT_NE(-1, p.status) << "the pack did not end\n" << p.out << p.err;
        EXPECT_TRUE(before == snapshot(outside)) << "something outside the store changed\n" << p.out << p.err;
        if (!c.packs) {
            EXPECT_EQ(1, p.status) << p.out << p.err;
            EXPECT_NE(std::string::npos, p.err.find(c.says)) << p.err;
            EXPECT_TRUE(FsrIsAbsent(store + "/afiles.tab")) << "a failed pack entered an archive file";
            continue;
        }
        ASSERT_EQ(0, p.status) << p.out << p.err;
        std::vector<std::string> restoreArgsOf =
            restoreArgs({"--dest", at("dest-" + store.substr(store.rfind('/') + 1)), "--source", at("src") + ":2"});
        restoreArgsOf[1] = store;
        ToolRun r = E2eRun("fsr-restore", restoreArgsOf, 600);
        expectBystandersUnchanged();
        EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
        EXPECT_EQ("archived\n", E2eReadFile(at("dest-" + store.substr(store.rfind('/') + 1)) + "/src/file"));
    }
}

// Two packs adding to one store at once (released together: both wait on a lock the test holds
// until the kernel shows both waiting) take different ids, both end well, and the store restores
// both trees as they were, also in the older record form without checksums.
TEST_F(AttacksOnConfiguredFolders, TwoPacksIntoOneStoreAtOnceTakeTheirOwnIds) {
    if (::access("/usr/bin/flock", X_OK) != 0) GTEST_SKIP() << "flock is missing";
    for (const char* t : {"a", "b"}) {
        ASSERT_EQ(0, ::mkdir(at(t).c_str(), 0755));
        for (int i = 0; i < 50; ++i) std::ofstream(at(t) + "/f" + std::to_string(i)) << t << i << "\n";
    }
    const std::string store = folder("twostore", 0700);
    const std::string gate = at("gate");
    FsrFd gateFd(::open(gate.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(gateFd.fd, 0);
    ASSERT_EQ(0, ::flock(gateFd.fd, LOCK_EX));
    struct stat gateSt;
    ASSERT_EQ(0, ::fstat(gateFd.fd, &gateSt));
    pid_t pids[2];
    const char* trees[2] = {"a", "b"};
    for (int i = 0; i < 2; ++i) {
        pids[i] = E2eStartProgram(
            "/usr/bin/flock", {"-s", gate, E2eToolPath("fsr-pack"), "--store", store, "--format", "1", at(trees[i])},
            at(std::string("pack-") + trees[i]));
        ASSERT_GT(pids[i], 0);
    }
    // Both wait for the gate: two blocked requests on its inode in the kernel's lock table.
    const std::string inode = ":" + std::to_string(gateSt.st_ino) + " ";
    auto waiting = [&] {
        std::istringstream locks(E2eReadFile("/proc/locks"));
        int n = 0;
        for (std::string line; std::getline(locks, line);)
            if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) ++n;
        return n;
    };
    const auto end = std::chrono::steady_clock::now() + kFsrHangBound;
    while (waiting() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    ASSERT_EQ(2, waiting()) << "the packs never both waited at the gate";
    ASSERT_EQ(0, ::flock(gateFd.fd, LOCK_UN));
    std::set<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(0, E2eWait(pids[i], 120)) << E2eReadFile(at(std::string("pack-") + trees[i]))
                                            << E2eReadFile(at(std::string("pack-") + trees[i]) + ".err");
        const std::string out = E2eReadFile(at(std::string("pack-") + trees[i]));
        const size_t p = out.find("archive file ");
        ASSERT_NE(std::string::npos, p) << out;
        ids.insert(out.substr(p, out.find(':', p) - p));
    }
    EXPECT_EQ(2u, ids.size()) << "both packs took the same id";
    std::vector<std::string> args =
        restoreArgs({"--dest", at("both"), "--source", at("a") + ":2", "--source", at("b") + ":2"});
    args[1] = store;
    ToolRun r = E2eRun("fsr-restore", args, 600);
    expectBystandersUnchanged();
    EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
    for (const char* t : {"a", "b"}) {
        ToolRun c = compare(at(t), at("both/") + t);
        EXPECT_EQ(0, c.status) << t << "\n" << c.out << c.err;
    }
}

// An item index that is a huge sparse file (what its header says it holds fits its size, 4 TiB)
// never holds the host: one far larger than its archive file could need is refused at once, and
// one whose archive file is gone is given up at --timeout. Nothing is restored; the store's own
// whole index beside it restores.
TEST_F(AttacksOnConfiguredFolders, AHugeSparseIndexNeverHoldsTheHost) {
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    std::ofstream(at("src/file")) << "archived\n";
    pack({at("src")});
    pack({at("src")}, 2);
    // Index 1 becomes a sparse file whose header says it holds as many names as 4 TiB can.
    const std::string index = ArchiveIndexPath(at("store"), 1);
    std::string head = E2eReadFile(index).substr(0, ARCHIVE_INDEX_HEADER_SIZE);
    const uint64_t size = uint64_t(4) << 40;
    const uint64_t count = (size - ARCHIVE_INDEX_HEADER_SIZE - 4) / (12 + 2 * ARCHIVE_INDEX_TABLE_ENTRY_SIZE);
    const uint64_t offsetTable = size - 4 - 2 * count * ARCHIVE_INDEX_TABLE_ENTRY_SIZE;
    const uint64_t fields[3] = {count, offsetTable, offsetTable + count * ARCHIVE_INDEX_TABLE_ENTRY_SIZE};
    for (int f = 0; f < 3; ++f)
        for (int b = 0; b < 8; ++b) head[16 + 8 * f + b] = static_cast<char>(fields[f] >> (56 - 8 * b));
    { std::ofstream(index, std::ios::trunc) << head; }
    ASSERT_EQ(0, ::truncate(index.c_str(), static_cast<off_t>(size)));
    struct Case {
        const char* name;
        std::function<void()> plant;
        const char* says;
    } cases[] = {
        {"beside its archive file", [] {}, "is larger than any index of its archive file"},
        {"without its archive file", [&] { ASSERT_EQ(0, ::unlink(ArchiveFilePath(at("store"), 1).c_str())); },
         "not ready to start within --timeout 5 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        ToolRun r = restore({"--dest", at("dest"), "--archive-id", "1", "--item", at("src/file"), "--timeout", "5"});
        ASSERT_NE(-1, r.status) << "the host did not end\n" << E2E_EXPLAIN(r);
        EXPECT_EQ(2, r.status) << E2E_EXPLAIN(r);
        EXPECT_NE(std::string::npos, r.out.find(c.says)) << E2E_EXPLAIN(r);
        EXPECT_TRUE(FsrIsAbsent(at("dest/src"))) << "a refused index restored an item";
    }
    ToolRun r = restore({"--dest", at("dest2"), "--archive-id", "2", "--source", at("src") + ":2"});
    EXPECT_EQ(0, r.status) << E2E_EXPLAIN(r);
    EXPECT_EQ("archived\n", E2eReadFile(at("dest2/src/file")));
}

namespace {

// A job that seeks thousands of items (more than the restore head keeps waiting) while its stream
// holds: SIGTERM ends it within the hang bound, whatever the seek window and the held stream do,
// with the items before the hold restored and none after it; in every form the controller names
// the items in (one snapshot-source request per item fills the request queue, and the stop comes
// behind it).
TEST_F(Attacks, AStopEndsAJobThatSeeksThousandsOfItemsWhileItsStreamHolds) {
    ASSERT_EQ(0, ::mkdir(at("src").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(at("src/sub").c_str(), 0755));
    for (int i = 0; i < 9000; ++i) std::ofstream(at("src/sub/") + std::to_string(i)) << i << "\n";
    std::ofstream(at("src/other")) << "not sought\n";
    pack({at("src")});
    holdStreamAfter(2);
    for (const char* form : {"offset", "10", "10v2", "snap", "snap-array"}) {
        SCOPED_TRACE(std::string("seek form ") + form);
        const std::string out = at(std::string("out-") + form), hostOut = at(std::string("host-") + form + ".out");
        pid_t pid = E2eStartProgram(E2eToolPath("fsr-restore"),
                                    restoreArgs({"--dest", out, "--source", at("src/sub") + ":2", "--seek-form", form}),
                                    hostOut);
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(awaitHold(pid)) << "the job's stream never held";
        // Stopped once the restore head takes no more requests: the session's next send waits
        // for room, and the controller's requests behind it wait in the queue.
        EXPECT_TRUE(E2eAwaitText(results + "/hbcl.log", "The restore head takes no more requests for now", pid))
            << "the restore head never stopped taking seeks";
        ASSERT_EQ(0, ::kill(pid, SIGTERM));
        int status = 0;
        const bool ended = FsrAwaitChildEnd(pid, &status);  // one still running at the bound is killed
        const std::string said = E2eReadFile(hostOut) + E2eReadFile(hostOut + ".err");
        ASSERT_TRUE(ended) << "the stopped job did not end\n" << said << lastLog();
        expectBystandersUnchanged({hostOut, hostOut + ".err"});
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << said;
        EXPECT_NE(std::string::npos, said.find("restore stopped")) << said;
        EXPECT_TRUE(FsrIsAbsent(out + "/sub/8999")) << "the job went past the place it was held at";
    }
}

}  // namespace
