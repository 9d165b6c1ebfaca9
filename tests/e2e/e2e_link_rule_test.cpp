// Symbolic links the job did not make, wherever a restore meets one: above an in-place item (a
// Solr index's metadata file among them), at the destination, at a mapped destination (on both
// engines and restoring as a user) and at a folder item's own name. Each is followed only when
// everyone who could have put it at its name (its owner, and whoever may write the folder holding
// it) may write where it leads, by the access they really have (a group's write counts; owning
// the link does not); otherwise nothing at its target changes and the item (for the destination:
// the job) fails with a cause that names the link and its owner.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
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
enum class Maker { Root, Owner, Other, OtherInSticky, RootsLinkInOthersFolder, OwnerThroughGroup };
const char* makerName(Maker m) {
    switch (m) {
    case Maker::Root: return "root's link to root's folder";
    case Maker::Owner: return "the owner's link to the owner's folder";
    case Maker::Other: return "another user's link to root's folder";
    case Maker::RootsLinkInOthersFolder: return "a hard link of root's link to root's folder, in another user's folder";
    case Maker::OwnerThroughGroup: return "the owner's link to root's folder that the owner's group may write";
    default: return "another user's link in a sticky folder to root's folder";
    }
}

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
    FolderName,
    DeviceImage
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
    case Place::FolderName: return "a folder item's own name";
    default: return "a device item's own name, for its image";
    }
}
// The place as a test name.
const char* placeId(Place p) {
    switch (p) {
    case Place::SourceParent: return "SourceParent";
    case Place::ItemParent: return "ItemParent";
    case Place::SolrInPlace: return "SolrInPlace";
    case Place::Dest: return "Dest";
    case Place::AppFreeDest: return "AppFreeDest";
    case Place::Mapped: return "Mapped";
    case Place::MappedWithDest: return "MappedWithDest";
    case Place::MappedIndexFree: return "MappedIndexFree";
    case Place::MappedRestoreAs: return "MappedRestoreAs";
    case Place::FolderName: return "FolderName";
    default: return "DeviceImage";
    }
}
// What ctest's list of entries shows for the parameter.
void PrintTo(Place p, std::ostream* os) { *os << placeName(p); }
// A job of its own store: the application-free, Solr, index-free and device image ones.
bool ownStore(Place p) {
    return p == Place::AppFreeDest || p == Place::SolrInPlace || p == Place::MappedIndexFree || p == Place::DeviceImage;
}

const char kSolrOptions[] = ";#DistributedRestore=\"1\";#SolrIndexRestoreType=\"1\"";
const char kRestoreUserPassword[] = "Lantern-Orbit-5309";

// One row: a link at link (in home) that leads to target, a folder holding "old" in meta.dat; the
// archive brings "new" for an item that the job reaches through the link. Restoring as a user, the
// item's owner is that user, and the folder the link leads to is the user's private one. A device
// item's image goes through a link at its own name to the disk node in target, and only through
// folders nobody but root may change: from the destination down, and the link's own folder.
struct Row {
    Row(Place p, Maker m, const char* pol, uid_t o = kOwner) : place(p), maker(m), policy(pol), owner(o) {}
    Place place;
    Maker maker;
    const char* policy;
    uid_t owner;
    std::string r, target, home, link, file, packed;
    gid_t group = 0;  // the owner's group, for OwnerThroughGroup
    bool ownersLink() const { return maker == Maker::Owner || maker == Maker::OwnerThroughGroup; }
    uid_t linkOwner() const {
        return ownersLink() ? owner : maker == Maker::Root || maker == Maker::RootsLinkInOthersFolder ? 0 : kOther;
    }
    // Who owns the folder that holds the link.
    uid_t homeOwner() const { return maker == Maker::RootsLinkInOthersFolder ? kOther : linkOwner(); }
    uid_t targetOwner() const { return maker == Maker::Owner || place == Place::MappedRestoreAs ? owner : 0; }
    bool inPlace() const {
        return place == Place::SourceParent || place == Place::ItemParent || place == Place::FolderName;
    }
    // Where the item lands when the link is followed.
    std::string landed() const { return target + (place == Place::AppFreeDest ? "/31/" : "/") + file; }
    // What the link leads to.
    std::string leadsTo() const { return place == Place::DeviceImage ? target + "/disk" : target; }
    bool followed() const {
        // A device image also needs the link's folder and the disk's to be root's alone.
        if (place == Place::DeviceImage) return maker == Maker::Root;
        return maker == Maker::Root || ownersLink();
    }
};

// A loop device over a small image file, released at the end; not ok() where none can be had.
class LoopDevice {
public:
    LoopDevice() {
        char name[] = "/tmp/fsr-link-loop-XXXXXX";
        const int img = ::mkstemp(name);
        if (img < 0) return;
        m_image = name;
        const int ctl = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (::ftruncate(img, 64 * 1024) == 0 && ctl >= 0) {
            for (int attempt = 0; attempt < 5 && m_fd < 0; ++attempt) {
                const int n = ::ioctl(ctl, LOOP_CTL_GET_FREE);
                if (n < 0) break;
                const int fd = ::open(("/dev/loop" + std::to_string(n)).c_str(), O_RDWR | O_CLOEXEC);
                if (fd < 0) continue;
                if (::ioctl(fd, LOOP_SET_FD, img) == 0) {
                    m_fd = fd;
                } else {
                    ::close(fd);  // taken meanwhile: the next free one
                }
            }
        }
        if (ctl >= 0) ::close(ctl);
        ::close(img);
    }
    ~LoopDevice() {
        if (m_fd >= 0) {
            ::ioctl(m_fd, LOOP_CLR_FD, 0);
            ::close(m_fd);
        }
        if (!m_image.empty()) ::unlink(m_image.c_str());
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    bool ok() const { return m_fd >= 0; }
    dev_t rdev() const {
        struct stat st;
        return ::fstat(m_fd, &st) == 0 ? st.st_rdev : 0;
    }
    bool clear() const {
        const std::string zeros(4096, '\0');
        return ::pwrite(m_fd, zeros.data(), zeros.size(), 0) == static_cast<ssize_t>(zeros.size()) &&
               ::fsync(m_fd) == 0;
    }
    // The disk's first n bytes, read through the device itself.
    std::string read(size_t n) const {
        std::string out(n, '\0');
        const ssize_t got = ::pread(m_fd, &out[0], n, 0);
        out.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return out;
    }

private:
    std::string m_image;
    int m_fd = -1;
};

const std::string kImage = "new image\n";
const char kDeviceJobApp[] = "22";

class LinkRule : public E2eRestore, public ::testing::WithParamInterface<Place> {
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
        if (w.place == Place::DeviceImage) {
            prepareDevice(w);
            return;
        }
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
            // Nobody but its owner may write it: who else could have put the link there counts.
            ASSERT_EQ(0, ::chmod(w.home.c_str(), 0755));
            ASSERT_EQ(0, ::chown(w.home.c_str(), w.homeOwner(), w.homeOwner()));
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
            std::ofstream(w.r + "/settings")
                << kSettings << "[Platform]\nsClientName=me\n[ConfigDb]\nsTableFile=" << w.r
                << "/config\n[Solr]\ndRecordDir=" << w.r << "/solr\ndIndexRoot=" << w.r << "\n";
            return;
        }
        ASSERT_EQ(0, ::mkdir(w.packed.c_str(), 0755));
        std::ofstream(w.packed + "/" + w.file) << "new\n";
        ASSERT_EQ(0, ::chown(w.packed.c_str(), w.owner, w.owner));
        ASSERT_EQ(0, ::chown((w.packed + "/" + w.file).c_str(), w.owner, w.owner));
    }

    // The device row: the destination is root's, the link stands in it (or in a sticky folder of
    // it) at the item's name, the disk's node in a folder beside it.
    dev_t diskRdev = 0;
    void prepareDevice(Row& w) {
        const std::string dest = w.r + "/dest";
        w.target = dest + "/target";
        w.home = dest + (w.maker == Maker::OtherInSticky ? "/shared" : "");
        w.link = w.home + "/link";
        std::error_code ec;
        std::filesystem::create_directories(w.home, ec);
        ASSERT_FALSE(ec);
        for (const std::string& d : {w.r, dest}) ASSERT_EQ(0, ::chmod(d.c_str(), 0755));
        if (w.maker == Maker::OtherInSticky) {
            ASSERT_EQ(0, ::chmod(w.home.c_str(), 01777));
        }
        const std::string archived = w.link.substr(dest.size());
        RKFileHeader h = StreamBuilder::fileHeader(archived, S_IFBLK | 0600, kImage.size());
        h.h_rdev = static_cast<uint32_t>(diskRdev);
        StreamBuilder b(1);
        b.item(archived).header(h).data(kImage).eof();
        b.closeAfile();
        ASSERT_EQ(0, ::mkdir((w.r + "/store").c_str(), 0700));
        ASSERT_TRUE(b.writeTo(w.r + "/store"));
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
        if (w.place == Place::DeviceImage) {
            ASSERT_EQ(0, ::mknod(w.leadsTo().c_str(), S_IFBLK | 0600, diskRdev));
            ASSERT_EQ(0, ::chown(w.target.c_str(), owner, owner));
            ASSERT_EQ(0, ::chown(w.leadsTo().c_str(), owner, owner));
            ASSERT_EQ(0, ::symlink(w.leadsTo().c_str(), w.link.c_str()));
            ASSERT_EQ(0, ::lchown(w.link.c_str(), w.linkOwner(), w.linkOwner()));
            return;
        }
        std::ofstream(w.target + "/meta.dat") << "old\n";
        const gid_t group = w.maker == Maker::OwnerThroughGroup ? w.group : owner;
        ASSERT_EQ(0, ::chown(w.target.c_str(), owner, group));
        ASSERT_EQ(0, ::chown((w.target + "/meta.dat").c_str(), owner, group));
        if (w.maker == Maker::OwnerThroughGroup) {
            ASSERT_EQ(0, ::chmod(w.target.c_str(), 0775));
            ASSERT_EQ(0, ::chmod((w.target + "/meta.dat").c_str(), 0664));
        }
        if (w.place == Place::MappedRestoreAs) {
            ASSERT_EQ(0, ::chmod((w.target + "/meta.dat").c_str(), 0600));
        }
        if (w.maker == Maker::RootsLinkInOthersFolder) {
            // Root's own link in a folder of root's, and a second name of it where the other user
            // may write (as any user may where hard links are not protected).
            const std::string roots = w.r + "/roots-links";
            ASSERT_EQ(0, ::mkdir(roots.c_str(), 0755));
            ASSERT_EQ(0, ::symlink(w.target.c_str(), (roots + "/link").c_str()));
            ASSERT_EQ(0, ::link((roots + "/link").c_str(), w.link.c_str()));
            return;
        }
        ASSERT_EQ(0, ::symlink(w.target.c_str(), w.link.c_str()));
        ASSERT_EQ(0, ::lchown(w.link.c_str(), w.linkOwner(), w.linkOwner()));
    }

    void run(const Row& w, const std::string& store, const LoopDevice* disk = nullptr) {
        SCOPED_TRACE(std::string(placeName(w.place)) + ", " + makerName(w.maker) + ", " + w.policy);
        std::vector<std::string> args{"--overwrite", w.policy};
        std::string item = w.link + "/" + w.file;
        const std::string map = w.r + "/map";
        switch (w.place) {
        case Place::SourceParent: args.insert(args.end(), {"--in-place", "--source", item}); break;
        case Place::ItemParent: args.insert(args.end(), {"--in-place", "--item", item}); break;
        case Place::SolrInPlace: args.insert(args.end(), {"--in-place", "--init-options", kSolrOptions}); break;
        case Place::FolderName: args.insert(args.end(), {"--in-place", "--source", w.home}); break;
        case Place::DeviceImage:
            // A database job restores device items with their images.
            args.insert(args.end(), {"--dest", w.r + "/dest", "--app-type", kDeviceJobApp});
            // Refused before it has an object, the item is recorded under its archived name.
            item = w.followed() ? w.link : w.link.substr(w.r.size() + std::strlen("/dest"));
            break;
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
        jobAreas = {w.target, w.r + "/out", w.r + "/solr", w.r + "/dest"};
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
        if (w.followed()) {
            if (w.place == Place::DeviceImage) {
                EXPECT_EQ(kImage, disk->read(kImage.size())) << E2E_EXPLAIN(run);
            } else if (w.place == Place::SolrInPlace) {
                // The index took the metadata (only then is its file removed), through its folder.
                EXPECT_EQ(std::string::npos, lastLog().find("Failed to update the meta data")) << E2E_EXPLAIN(run);
                EXPECT_FALSE(std::filesystem::exists(w.landed())) << "the metadata file stayed\n" << E2E_EXPLAIN(run);
            } else {
                EXPECT_EQ("new\n", E2eReadFile(w.landed())) << E2E_EXPLAIN(run);
            }
            EXPECT_TRUE(reported) << line << "\n" << E2E_EXPLAIN(run);
            EXPECT_EQ(0, run.status) << E2E_EXPLAIN(run);
        } else {
            const std::string left = w.place == Place::DeviceImage ? w.leadsTo() : w.target + "/meta.dat";
            if (w.place == Place::DeviceImage) {
                EXPECT_EQ(std::string(kImage.size(), '\0'), disk->read(kImage.size())) << "written through the link\n"
                                                                                       << E2E_EXPLAIN(run);
            } else {
                EXPECT_EQ("old\n", E2eReadFile(left)) << "written through the link\n" << E2E_EXPLAIN(run);
            }
            struct stat st;
            ASSERT_EQ(0, ::lstat(left.c_str(), &st));
            EXPECT_EQ(w.targetOwner(), st.st_uid) << "what is at the link's target changed owner";
            EXPECT_EQ(3u, E2eDirEntries(w.target)) << "something was made at the link's target";
            EXPECT_FALSE(reported) << line;
            const std::string named = "symbolic link " + w.link + " belongs to uid " + std::to_string(w.linkOwner());
            if (w.place == Place::Dest || w.place == Place::AppFreeDest) {
                // The job stops before anything is written, with the one reason.
                EXPECT_EQ(2, run.status) << E2E_EXPLAIN(run);
                EXPECT_NE(std::string::npos, run.out.find("reason:")) << run.out;
                EXPECT_NE(std::string::npos, run.out.find(named)) << run.out;
            } else {
                // The item's own line says which link, and whose: never a success line.
                EXPECT_NE(0, run.status) << "a refused item left the job a full success\n" << run.out;
                // A device's image also needs the folders on its way to be root's alone.
                const bool folderCause = w.place == Place::DeviceImage && w.maker != Maker::Other;
                EXPECT_NE(std::string::npos, line.find(folderCause ? "could have been made by another user"
                                                                   : "could have been put there by a user who may "
                                                                     "not write where it leads"))
                    << line;
                EXPECT_NE(std::string::npos, line.find(named)) << line;
                // In a folder any user may write, any user is named, not the folder's group.
                if (w.maker == Maker::OtherInSticky && !folderCause) {
                    EXPECT_NE(std::string::npos,
                              line.find("where any user, who could have put it there, may not write"))
                        << line;
                }
                EXPECT_NE(std::string::npos, run.out.find(named)) << "the summary does not name the link\n" << run.out;
                EXPECT_NE(std::string::npos, lastLog().find(named)) << lastLog();
            }
        }
        EXPECT_TRUE(FsrIsLinkTo(w.link, w.leadsTo())) << "the link itself changed";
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

// One ctest entry per place, each with only its own rows, store and folders (in its own private
// /tmp), so that the entries run side by side.
TEST_P(LinkRule, ALinkTheJobDidNotMakeIsFollowedOnlyWhereItsMakerCouldWriteAnyway) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give links and folders to other users";
    const Place place = GetParam();
    inPrivateMounts(
        [&] {
            const Maker makers[] = {Maker::Root, Maker::Owner, Maker::Other, Maker::OtherInSticky,
                                    Maker::RootsLinkInOthersFolder};
            std::vector<Row> rows;
            // The account goes with the body: the namespace's child ends without running the
            // fixture's destructor.
            struct DropUser {
                std::unique_ptr<FsrTestUser>& user;
                ~DropUser() { user.reset(); }
            } dropUser{restoreUser};
            std::unique_ptr<LoopDevice> disk;
            if (place == Place::FolderName) {
                for (const char* policy : {"never", "newer", "always"})
                    for (Maker maker : makers) rows.push_back(Row{place, maker, policy});
            } else if (place == Place::MappedRestoreAs) {
                // Restoring as a user: the folder a link leads to is that user's private one, which
                // the user's own job may write only through the user's own link or root's.
                const std::string noUser = makeRestoreUser();
                if (!noUser.empty()) {
                    std::cout << "[ NOTE     ] no rows restoring as a user: " << noUser << "\n";
                    return;
                }
                for (Maker maker : {Maker::Root, Maker::Owner, Maker::OtherInSticky})
                    rows.push_back(Row{place, maker, "always", restoreUser->uid()});
            } else if (place == Place::DeviceImage) {
                // A device item's image, into a disk of its own.
                disk.reset(new LoopDevice);
                if (!disk->ok()) {
                    std::cout << "[ NOTE     ] no device image rows: no loop device can be set up here\n";
                    return;
                }
                diskRdev = disk->rdev();
                // The link stands in root's destination here: there is no other user's folder for it.
                for (Maker maker : {Maker::Root, Maker::Owner, Maker::Other, Maker::OtherInSticky})
                    rows.push_back(Row{place, maker, "always"});
            } else {
                for (Maker maker : makers) rows.push_back(Row{place, maker, "always"});
            }
            // The owner's link to a folder of root's that the owner's group may write: an account
            // of its own, for its group.
            std::unique_ptr<FsrTestUser> groupUser;
            if (place != Place::MappedRestoreAs && place != Place::DeviceImage) {
                groupUser.reset(new FsrTestUser("fsrgrp", {"-M", "-s", "/usr/sbin/nologin"}));
                if (groupUser->made()) {
                    Row w{place, Maker::OwnerThroughGroup, "always", groupUser->uid()};
                    w.group = groupUser->gid();
                    rows.push_back(w);
                } else {
                    std::cout << "[ NOTE     ] no row of a group's folder: " << groupUser->error() << "\n";
                }
            }
            struct DropGroupUser {
                std::unique_ptr<FsrTestUser>& user;
                ~DropGroupUser() { user.reset(); }
            } dropGroupUser{groupUser};
            // One store for the rows, but those of jobs with a store of their own.
            ASSERT_EQ(0, ::mkdir(kRows.c_str(), 0755));
            std::vector<std::string> trees;
            for (size_t i = 0; i < rows.size(); ++i) {
                prepare(rows[i], static_cast<int>(i + 1));
                if (HasFatalFailure()) return;
                if (rows[i].place == Place::AppFreeDest || rows[i].place == Place::MappedIndexFree) {
                    packInto(rows[i].r + "/store", {rows[i].packed}, rows[i].place);
                } else if (!ownStore(rows[i].place)) {
                    trees.push_back(rows[i].packed);
                }
                if (HasFatalFailure()) return;
            }
            if (!trees.empty()) packInto(kRows + "/store", trees, Place::Mapped);
            for (const Row& w : rows) {
                plant(w);
                if (HasFatalFailure()) return;
                if (w.place == Place::DeviceImage) {
                    ASSERT_TRUE(disk->clear());
                }
                run(w, ownStore(w.place) ? w.r + "/store" : kRows + "/store", disk.get());
            }
        },
        "/tmp");
}

INSTANTIATE_TEST_SUITE_P(Places, LinkRule,
                         ::testing::Values(Place::SourceParent, Place::ItemParent, Place::SolrInPlace, Place::Dest,
                                           Place::AppFreeDest, Place::Mapped, Place::MappedWithDest,
                                           Place::MappedIndexFree, Place::MappedRestoreAs, Place::FolderName,
                                           Place::DeviceImage),
                         [](const ::testing::TestParamInfo<Place>& i) { return std::string(placeId(i.param)); });

}  // namespace
