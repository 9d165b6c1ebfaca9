// Symbolic links the job did not make, wherever a restore meets one: above an in-place item (a
// Solr index's metadata file among them), at the destination, at a mapped destination (on both
// engines and restoring as a user) and at a folder item's own name. Each is followed only when
// root or the agent's user owns it, or when its owner also owns where it leads; otherwise nothing
// at its target changes and the item (for the destination: the job) fails with a cause that names
// the link and its owner.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "E2eRestoreFixture.h"
#include "FsrAccountsTestKit.h"
#include "FsrScratch.h"
#include "FsrTestUser.h"
#include "StreamBuilder.h"
#include "accounts/HBPassword.h"
#include "accounts/HbPwEnt.h"
#include "config/HBPlatformInfo.h"

namespace {

constexpr uid_t kOwner = 4322;  // the item's owner, who links to a folder of their own
constexpr uid_t kOther = 4321;  // another user, who links to a folder of root's
// The rows' folders: in the private /tmp, beside the scratch folder (whose bystanders every job
// checks), so that each job's look at the scratch folder stays small.
const std::string kRows = "/tmp/fsr-link-rows";

// Who made the link, and where it stands.
enum class Maker { Root, Owner, Other, OtherInSticky };
const char* makerName(Maker m) {
    switch (m) {
    case Maker::Root: return "root's link to root's folder";
    case Maker::Owner: return "the owner's link to the owner's folder";
    case Maker::Other: return "another user's link to root's folder";
    default: return "another user's link in a sticky folder to root's folder";
    }
}
bool followed(Maker m) { return m == Maker::Root || m == Maker::Owner; }

// Where the job meets the link.
enum class Place {
    SourceParent,
    ItemParent,
    SolrInPlace,
    Dest,
    AppFreeDest,
    Mapped,
    MappedWithDest,
    MappedIndexFree,
    MappedRestoreAs,
    FolderName
};
const char* placeName(Place p) {
    switch (p) {
    case Place::SourceParent: return "in place, a folder above --source";
    case Place::ItemParent: return "in place, a folder above --item";
    case Place::SolrInPlace: return "in place, a folder above a Solr index's metadata file";
    case Place::Dest: return "--dest";
    case Place::AppFreeDest: return "--dest of an application-free job";
    case Place::Mapped: return "a mapped destination";
    case Place::MappedWithDest: return "a mapped destination with --dest";
    case Place::MappedIndexFree: return "a mapped destination of the index-free engine";
    case Place::MappedRestoreAs: return "a mapped destination restoring as a user";
    default: return "a folder item's own name";
    }
}
// A job of its own store: the application-free, Solr and index-free ones.
bool ownStore(Place p) { return p == Place::AppFreeDest || p == Place::SolrInPlace || p == Place::MappedIndexFree; }

const char kSolrOptions[] = ";#DistributedRestore=\"1\";#SolrIndexRestoreType=\"1\"";
const char kRestoreUserPassword[] = "Lantern-Orbit-5309";

// One row: a link at link (in home) that leads to target, a folder holding "old" in meta.dat; the
// archive brings "new" for an item that the job reaches through the link. Restoring as a user, the
// item's owner is that user, and the folder the link leads to is the user's private one.
struct Row {
    Row(Place p, Maker m, const char* pol, uid_t o = kOwner) : place(p), maker(m), policy(pol), owner(o) {}
    Place place;
    Maker maker;
    const char* policy;
    uid_t owner;
    std::string r, target, home, link, file, packed;
    uid_t linkOwner() const { return maker == Maker::Owner ? owner : maker == Maker::Root ? 0 : kOther; }
    uid_t targetOwner() const { return maker == Maker::Owner || place == Place::MappedRestoreAs ? owner : 0; }
    bool inPlace() const {
        return place == Place::SourceParent || place == Place::ItemParent || place == Place::FolderName;
    }
    // Where the item lands when the link is followed.
    std::string landed() const { return target + (place == Place::AppFreeDest ? "/31/" : "/") + file; }
};

class LinkRule : public E2eRestore {
protected:
    // The raw result line of item (empty when none).
    std::string resultLine(const std::string& item) const {
        const std::string folder = results + "/HB_JobResults/2/0/" + std::to_string(jobId);
        for (const char* name : {"/RestoreResultsRaw.txt", "/RestoreResults.txt"}) {
            std::ifstream in(folder + name);
            for (std::string line; std::getline(in, line);)
                if (line.find(item + " ") != std::string::npos) return line;
        }
        return std::string();
    }

    // The row's folders and the tree its archive is made from (where the link will stand, in place).
    void prepare(Row& w, int n) {
        w.r = kRows + "/r" + std::to_string(n);
        w.target = w.r + "/target";
        w.home = w.r + (w.maker == Maker::OtherInSticky ? "/shared" : "/home");
        w.link = w.home + "/link";
        // A folder item's own name: the file it brings is new there, so every policy writes it.
        w.file = w.place == Place::FolderName ? "added" : "meta.dat";
        w.packed = w.inPlace() ? w.link : w.r + "/src";
        std::error_code ec;
        std::filesystem::create_directories(w.home, ec);
        ASSERT_FALSE(ec);
        ASSERT_EQ(0, ::chmod(w.r.c_str(), 0755));
        if (w.maker == Maker::OtherInSticky) {
            ASSERT_EQ(0, ::chmod(w.home.c_str(), 01777));
        } else {
            ASSERT_EQ(0, ::chown(w.home.c_str(), w.linkOwner(), w.linkOwner()));
        }
        if (w.place == Place::SolrInPlace) {
            // The index root is the row's folder; the index names the file below it.
            StreamBuilder b(1);
            b.regularFile("/SolrIndex/3" + w.link.substr(w.r.size()) + "/" + w.file, "new\n");
            b.closeAfile();
            ASSERT_EQ(0, ::mkdir((w.r + "/store").c_str(), 0700));
            ASSERT_TRUE(b.writeTo(w.r + "/store"));
            ASSERT_EQ(0, ::mkdir((w.r + "/solr").c_str(), 0700));
            std::ofstream(w.r + "/config") << "";
            std::ofstream(w.r + "/settings") << kSettings << "[Platform]\nsClientName=me\n[ConfigDb]\nsTableFile="
                                             << w.r << "/config\n[Solr]\ndRecordDir=" << w.r
                                             << "/solr\ndIndexRoot=" << w.r << "\n";
            return;
        }
        ASSERT_EQ(0, ::mkdir(w.packed.c_str(), 0755));
        std::ofstream(w.packed + "/" + w.file) << "new\n";
        ASSERT_EQ(0, ::chown(w.packed.c_str(), w.owner, w.owner));
        ASSERT_EQ(0, ::chown((w.packed + "/" + w.file).c_str(), w.owner, w.owner));
    }

    void packInto(const std::string& store, const std::vector<std::string>& trees, Place place) {
        ASSERT_EQ(0, ::mkdir(store.c_str(), 0700));
        std::vector<std::string> args{"--store", store, "--archive-id", "1"};
        if (place == Place::AppFreeDest) args.insert(args.end(), {"--app-id", "6", "--backup-job", "31"});
        if (place == Place::MappedIndexFree) args.insert(args.end(), {"--interleave", "1"});
        args.insert(args.end(), trees.begin(), trees.end());
        ToolRun p = E2eRun("fsr-pack", args);
        ASSERT_EQ(0, p.status) << p.out << p.err;
    }

    // The link and the folder it leads to, with what the job must leave alone there.
    void plant(const Row& w) {
        std::error_code ec;
        if (w.inPlace()) std::filesystem::remove_all(w.packed, ec);
        const uid_t owner = w.targetOwner();
        ASSERT_EQ(0, ::mkdir(w.target.c_str(), w.place == Place::MappedRestoreAs ? 0700 : 0755));
        std::ofstream(w.target + "/meta.dat") << "old\n";
        ASSERT_EQ(0, ::chown(w.target.c_str(), owner, owner));
        ASSERT_EQ(0, ::chown((w.target + "/meta.dat").c_str(), owner, owner));
        if (w.place == Place::MappedRestoreAs) {
            ASSERT_EQ(0, ::chmod((w.target + "/meta.dat").c_str(), 0600));
        }
        ASSERT_EQ(0, ::symlink(w.target.c_str(), w.link.c_str()));
        ASSERT_EQ(0, ::lchown(w.link.c_str(), w.linkOwner(), w.linkOwner()));
    }

    void run(const Row& w, const std::string& store) {
        SCOPED_TRACE(std::string(placeName(w.place)) + ", " + makerName(w.maker) + ", " + w.policy);
        std::vector<std::string> args{"--overwrite", w.policy};
        std::string item = w.link + "/" + w.file;
        const std::string map = w.r + "/map";
        switch (w.place) {
        case Place::SourceParent: args.insert(args.end(), {"--in-place", "--source", item}); break;
        case Place::ItemParent: args.insert(args.end(), {"--in-place", "--item", item}); break;
        case Place::SolrInPlace: args.insert(args.end(), {"--in-place", "--init-options", kSolrOptions}); break;
        case Place::FolderName: args.insert(args.end(), {"--in-place", "--source", w.home}); break;
        case Place::Dest: args.insert(args.end(), {"--dest", w.link, "--source", w.r + "/src:4"}); break;
        case Place::AppFreeDest:
            args.insert(args.end(), {"--app-free", "--dest", w.link, "--source", w.r + "/src:4"});
            item = w.link + "/31/" + w.file;
            break;
        default:  // the mapped destinations
            std::ofstream(map) << "\"" << w.r << "/src\",\"" << w.link << "\"\n";
            args.insert(args.end(), {"--source", w.r + "/src", "--map", map});
            if (w.place == Place::MappedWithDest) {
                args.insert(args.end(), {"--dest", w.r + "/out"});
            } else {
                args.push_back("--in-place");
            }
            if (w.place == Place::MappedIndexFree) args.push_back("--index-free");
            if (w.place == Place::MappedRestoreAs)
                args.insert(args.end(), {"--restore-as", restoreUser->name(), "--password-file", at("pw")});
            break;
        }
        jobAreas = {w.target, w.r + "/out", w.r + "/solr"};
        std::vector<std::string> all = restoreArgs(args, false);
        all[1] = store;
        for (size_t i = 0; w.place == Place::SolrInPlace && i + 1 < all.size(); ++i)
            if (all[i] == "--settings") all[i + 1] = w.r + "/settings";
        ToolRun run = E2eRun("fsr-restore", all);
        expectBystandersUnchanged();
        ASSERT_NE(-1, run.status) << "the job crashed or did not end\n" << E2E_EXPLAIN(run);

        const std::string line = resultLine(item);
        const auto lines = lastResults();
        auto it = lines.find(item);
        const bool reported = it != lines.end() && E2eRestoredStatus(it->second);
        if (followed(w.maker)) {
            if (w.place == Place::SolrInPlace) {
                // The index took the metadata (only then is its file removed), through its folder.
                EXPECT_EQ(std::string::npos, lastLog().find("Failed to update the meta data")) << E2E_EXPLAIN(run);
                EXPECT_FALSE(std::filesystem::exists(w.landed())) << "the metadata file stayed\n" << E2E_EXPLAIN(run);
            } else {
                EXPECT_EQ("new\n", E2eReadFile(w.landed())) << E2E_EXPLAIN(run);
            }
            EXPECT_TRUE(reported) << line << "\n" << E2E_EXPLAIN(run);
            EXPECT_EQ(0, run.status) << E2E_EXPLAIN(run);
        } else {
            EXPECT_EQ("old\n", E2eReadFile(w.target + "/meta.dat")) << "written through the link\n" << E2E_EXPLAIN(run);
            struct stat st;
            ASSERT_EQ(0, ::stat((w.target + "/meta.dat").c_str(), &st));
            EXPECT_EQ(w.targetOwner(), st.st_uid) << "the file at the link's target changed owner";
            EXPECT_EQ(3u, E2eDirEntries(w.target)) << "something was made at the link's target";
            EXPECT_FALSE(reported) << line;
            const std::string named = "symbolic link " + w.link + " belongs to uid " + std::to_string(kOther);
            if (w.place == Place::Dest || w.place == Place::AppFreeDest) {
                // The job stops before anything is written, with the one reason.
                EXPECT_EQ(2, run.status) << E2E_EXPLAIN(run);
                EXPECT_NE(std::string::npos, run.out.find("reason:")) << run.out;
                EXPECT_NE(std::string::npos, run.out.find(named)) << run.out;
            } else {
                // The item's own line says which link, and whose: never a success line.
                EXPECT_NE(0, run.status) << "a refused item left the job a full success\n" << run.out;
                EXPECT_NE(std::string::npos, line.find("belongs to a user other than root")) << line;
                EXPECT_NE(std::string::npos, line.find(named)) << line;
                EXPECT_NE(std::string::npos, lastLog().find(named)) << lastLog();
            }
        }
        EXPECT_TRUE(FsrIsLinkTo(w.link, w.target)) << "the link itself changed";
        struct stat st;
        ASSERT_EQ(0, ::lstat(w.link.c_str(), &st));
        EXPECT_EQ(w.linkOwner(), st.st_uid) << "the link changed owner";
    }

    // The account a restore-as row restores as, with its key and password file; null (and why)
    // where this host cannot make one.
    std::unique_ptr<FsrTestUser> restoreUser;
    std::string makeRestoreUser() {
        if (::access("/usr/sbin/useradd", X_OK) != 0 || ::access("/usr/sbin/userdel", X_OK) != 0)
            return "useradd or userdel is missing";
        if (!HBPassword::available() || !HbPwEnt::canCheckPasswords())
            return "this build has no password cipher or check";
        restoreUser.reset(
            new FsrTestUser("fsrlnk", {"-M", "-s", "/usr/sbin/nologin", "-p", FsrShadowHash(kRestoreUserPassword)}));
        if (!restoreUser->made()) {
            std::string why = restoreUser->error();
            restoreUser.reset();
            return why;
        }
        if (!FsrWriteKeyFile(at("key"))) return "the key file cannot be written";
        std::ofstream(at("settings"), std::ios::app) << "[Base]\nsPasswordKeyFile=" << at("key") << "\n";
        HBPlatformInfo::setSettingsFile(at("settings"));
        std::string enciphered;
        const int rc = HBPassword::encrypt(kRestoreUserPassword, enciphered);
        HBPlatformInfo::setSettingsFile("");
        if (rc != 0) return "the password cannot be enciphered";
        std::ofstream(at("pw")) << enciphered << "\n";
        return std::string();
    }
};

TEST_F(LinkRule, ALinkTheJobDidNotMakeIsFollowedOnlyWhereItsMakerCouldWriteAnyway) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give links and folders to other users";
    inPrivateMounts(
        [&] {
            const Maker makers[] = {Maker::Root, Maker::Owner, Maker::Other, Maker::OtherInSticky};
            std::vector<Row> rows;
            for (Place place : {Place::SourceParent, Place::ItemParent, Place::SolrInPlace, Place::Dest,
                                Place::AppFreeDest, Place::Mapped, Place::MappedWithDest, Place::MappedIndexFree})
                for (Maker maker : makers) rows.push_back(Row{place, maker, "always"});
            for (const char* policy : {"never", "newer", "always"})
                for (Maker maker : makers) rows.push_back(Row{Place::FolderName, maker, policy});
            // Restoring as a user: the folder a link leads to is that user's private one, which the
            // user's own job may write only through the user's own link or root's.
            const std::string noUser = makeRestoreUser();
            if (noUser.empty()) {
                for (Maker maker : {Maker::Root, Maker::Owner, Maker::OtherInSticky})
                    rows.push_back(Row{Place::MappedRestoreAs, maker, "always", restoreUser->uid()});
            } else {
                std::cout << "[ NOTE     ] no rows restoring as a user: " << noUser << "\n";
            }
            // One store for the rows, but those of jobs with a store of their own.
            ASSERT_EQ(0, ::mkdir(kRows.c_str(), 0755));
            std::vector<std::string> trees;
            for (size_t i = 0; i < rows.size(); ++i) {
                prepare(rows[i], static_cast<int>(i + 1));
                if (HasFatalFailure()) return;
                if (rows[i].place == Place::AppFreeDest || rows[i].place == Place::MappedIndexFree) {
                    packInto(rows[i].r + "/store", {rows[i].packed}, rows[i].place);
                } else if (rows[i].place != Place::SolrInPlace) {
                    trees.push_back(rows[i].packed);
                }
                if (HasFatalFailure()) return;
            }
            packInto(kRows + "/store", trees, Place::Mapped);
            for (const Row& w : rows) {
                plant(w);
                if (HasFatalFailure()) return;
                run(w, ownStore(w.place) ? w.r + "/store" : kRows + "/store");
            }
        },
        "/tmp");
}

}  // namespace
