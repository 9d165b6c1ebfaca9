// Folder fix-ups left for the end of the restore: what a folder still needs once everything below
// it has been written. Writing into a folder moves its modification time on, and a folder whose
// mode denies its owner write must stay writable while the restore user fills it; so its times
// and such a final mode are set at restore end.
//
// The directory object feeds this unit: every folder is recorded with the device and inode it had
// when the job made or opened it, and a later change is made only through a descriptor of that
// same folder, opened under the job's path policy without following a link. A name that now leads
// to something else is left alone.
//
// Identity: the restore end runs with the process's own (root's) rights. For a job that restores
// as another user, a change is made only where that user could make it itself: on a folder the
// user owns (only a folder's owner may set its mode or set its times to given values). Owners are
// never deferred: a folder gets its owner when it is made (the post-open step).
//
// The times travel through the platform's timestamp handler, which keeps the queue and writes
// each folder's result line; the session installs applyTimes as the handler's way to set them.
// Design notes: docs/folder-fixups.md.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "objects/FsrDurableFileSystems.h"
#include "objects/FsrFolderJournal.h"

class FsrFolderFixups {
public:
    // The restore user of a job that restores as another user: changes are limited to its folders.
    void setRestoreUser(uid_t uid);
    void clearRestoreUser();

    // Records the folder at path as it is now (st: its lstat or fstat) as one of the job's folders.
    // heldFd: a descriptor of that very folder the job holds, open for reading (or -1: the name is
    // opened and checked for it). noAcl: as for FsrFolderJournal::noteFolder.
    void noteFolder(const std::string& path, const struct stat& st, int heldFd = -1, bool noAcl = false);
    // The folder path stands in, looked at now (errno kept); false where it has none or it is not a
    // folder. Where the job holds it open (aboveFd), or holds the folder at path open (fd), it is
    // looked at through that descriptor: what the job uses, and no walk of a path as deep as the tree.
    static bool folderAbove(const std::string& path, struct stat& above, int fd = -1, int aboveFd = -1);
    // The folder's final mode, set at restore end; the folder is recorded as with noteFolder.
    void deferMode(const std::string& path, const struct stat& st, mode_t mode);

    // Sets the deferred modes (in the order deferred); answers the number that could not be set.
    int applyModes();
    // Sets the access and modification time of the folder at path (times as for futimens; a
    // tv_nsec of UTIME_OMIT leaves that time). False, with errno, when they were not set: EXDEV
    // when the name now leads to another object, EPERM when the restore user could not set them;
    // the folder then gets a time before any archived one where it can, so that a rerun under the
    // default rule does not take it for newer work.
    bool applyTimes(const std::string& path, const struct timespec times[2]);

    size_t pendingModeCount() const;

    // A folder the job keeps as it found it (st: as found) and may still write in (the items below
    // it): at the job's end it gets back the times it had, where the job's writes moved them.
    void noteKept(const std::string& path, const struct stat& st);
    // Sets the kept folders' times back (restore end, stop, failure); answers the number that
    // could not be set.
    int restoreKeptTimes();

    // The trees the job restores into: the folders strictly beneath an out-of-place job's
    // destination (roots: it alone, beneath set), or at or below a source path in place. Only
    // folders there are noted below; a new job forgets what an earlier one noted.
    void beginTrees(const std::vector<std::string>& roots, bool beneath);
    // A folder the job made at path (st: right after it was made; aboveFd: the folder it was made in,
    // where open; aboveHeld: that folder's identity where its holder knows it, in place of a look).
    void noteMadeFolder(const std::string& path, const struct stat& st, int aboveFd = -1,
                        const struct stat* aboveHeld = nullptr);
    // The job may now change what is in the folder open at dirFd (path: its name): a folder it did
    // not make is noted with the times it has, the times it had before the job's first change in it.
    void noteParentFolder(int dirFd, const std::string& path);
    // st (a folder as it is now) with the times it had before this job first changed what is in
    // it, where the job did: what the overwrite policy judges it by.
    struct stat asFound(const struct stat& st) const;
    // The folder at path (st: as it is now) is judged, kept and left by the times an earlier run
    // that never reached its end found it with, before it wrote in it.
    void adoptFound(const std::string& path, const struct stat& st, const FsrFolderJournal::FoundTimes& found);
    // The folder at path is an item of the job that failed: should the job make it or write in it
    // all the same (a later item below makes it as a missing parent), it is left for a rerun.
    void noteFailedItem(const std::string& path);
    // Which folders settleUnrestored leaves for a rerun: at the end of a job that did not reach its
    // restore end, every folder it made or wrote in; at the restore end, those whose item failed.
    enum class Unrestored { All, FailedItems };
    // Once the folders the job restored have their times: every other folder of `which` it made
    // gets a time before any archived one, and every other folder it changed what is in gets back
    // the times it had, so that a rerun under the default rule takes neither for newer work.
    // Answers the number that could not be set.
    int settleUnrestored(Unrestored which = Unrestored::All);
    // The folders (device, inode) the job could give neither their archived times nor one that
    // leaves them to a rerun (nor, found, back the times they had): the folder record keeps them
    // as the job's unfinished ones (FsrFolderJournal::complete).
    std::vector<std::pair<dev_t, ino_t>> unsettled() const;

    // The on-disk record of the job's folders, for a rerun after this job was killed; every folder
    // recorded here is entered in it.
    FsrFolderJournal& journal() { return m_journal; }
    // The file systems the job wrote into, flushed before the job reports its end.
    FsrDurableFileSystems& durable() { return m_durable; }

private:
    struct Folder {
        dev_t dev = 0;
        ino_t ino = 0;
        bool modeLeft = false;
        mode_t mode = 0;
    };
    // A descriptor of the folder at path: the recorded one when known (checked by device and
    // inode), else whatever directory the name leads to. -1 with errno.
    int openFolder(const std::string& path, const Folder* recorded, struct stat& st) const;
    // A descriptor of the folder st at path, to read what the folder record keeps of it; -1 when
    // the name leads elsewhere (errno as it was).
    int openNoted(const std::string& path, const struct stat& st) const;
    bool mayChange(uid_t owner) const;
    // The one way the job sets a folder's times: through a descriptor of the folder at path (the
    // one recorded when given), and only where the restore user could set them. Left alone (true)
    // when its modification time is still unlessAt. False with errno when they were not set.
    bool setFolderTimes(const std::string& path, const Folder* recorded, const struct timespec times[2],
                        const struct timespec* unlessAt = nullptr);
    bool inTrees(const std::string& path) const;
    // The trees not yet in the folder record go there (see FsrFolderJournal); m_lock held.
    void noteTreesInJournal();
    static std::string key(const std::string& path);

    mutable std::mutex m_lock;
    std::unordered_map<std::string, Folder> m_folders;
    std::vector<std::string> m_modeOrder;
    struct Kept {
        dev_t dev = 0;
        ino_t ino = 0;
        struct timespec times[2] = {};  // access, modification
    };
    std::unordered_map<std::string, Kept> m_kept;
    // The folders the job made or changed what is in, by device and inode.
    struct Touched {
        std::string path;
        bool made = false;
        struct timespec atime = {}, mtime = {}, ctime = {};  // as found (a folder it did not make)
    };
    std::map<std::pair<dev_t, ino_t>, Touched> m_touched;
    std::unordered_set<std::string> m_seen;         // the paths noted there
    std::unordered_set<std::string> m_failedItems;  // see noteFailedItem
    std::set<std::pair<dev_t, ino_t>> m_unsettled;  // see unsettled
    std::vector<std::string> m_trees;
    std::vector<std::string> m_treesToNote;
    bool m_beneath = false;
    bool m_asUser = false;
    uid_t m_uid = 0;
    FsrFolderJournal m_journal;
    FsrDurableFileSystems m_durable;
};
