// Directory descriptors kept across the items of a job, so that items in the same folder need no
// walk of their own.
//
// A kept descriptor stays right only while nobody can move its folder or one above it. So a folder
// is kept only when every folder from the destination down to it is owned by the engine's user and
// writable by neither group nor others; the chain is opened component by component with O_NOFOLLOW
// (no link is ever part of it). Anything else is walked per item. Everything is dropped whenever
// the job makes a link, removes, renames or replaces something, changes the owner or mode of a
// folder so that another user could move things in it, starts an archive file or changes its
// identity, and when the job begins and ends.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "fileio/HbPathWalk.h"

// A kept folder and what it was when it was kept.
struct FsrKeptFolder {
    std::shared_ptr<const HbDirHandle> dir;
    dev_t dev = 0;
    ino_t ino = 0;
    uid_t uid = 0;
};

class FsrDirCache {
public:
    static FsrDirCache& instance();

    // The folder rel beneath root ("" is root itself; no "." or ".." components), or null when it
    // may not be kept (the caller then walks). root is the destination, already open.
    // With what, also what the folder was when it was kept.
    std::shared_ptr<const HbDirHandle> lookup(const std::shared_ptr<const HbDirHandle>& root, const std::string& rel,
                                              FsrKeptFolder* what = nullptr);
    void drop();
    // A job begins: everything is dropped, and the bound on the folders kept (a share of the
    // process's descriptor limit) is taken now, once for the job.
    void beginJob();
    // The job changed the owner or mode of leaf under dirFd: everything is dropped unless it is no
    // folder, or a folder still owned by the engine's user and writable by neither group nor others.
    void changedAt(int dirFd, const char* leaf);
    // Whether anything kept could depend on the folder rel: rel itself or a folder below it is
    // kept. A change to a folder nothing kept depends on leaves the kept folders right (a lookup
    // through it checks it afresh).
    bool holdsAtOrBelow(const std::string& rel) const;
    // Keeps dir, the folder the job has just made at rel (st: its fstat, taken after its owner
    // and mode were set), when its parent parentDir is still the kept folder for rel's parent and
    // the new folder too is one that nobody but the engine's user can change. False otherwise.
    bool keepMade(const std::string& rel, const std::shared_ptr<const HbDirHandle>& parentDir,
                  std::shared_ptr<const HbDirHandle> dir, const struct stat& st);
    // Read-only view for tests: whether rel is kept and still valid for the current identity.
    bool holds(const std::string& rel) const;

private:
    FsrDirCache() = default;
    std::shared_ptr<const HbDirHandle> keep(const std::string& rel, std::shared_ptr<const HbDirHandle> dir,
                                            const struct stat& st);

    struct Kept {
        std::shared_ptr<const HbDirHandle> dir;
        uint64_t lastUse;
        dev_t dev;
        ino_t ino;
        uid_t uid;
    };
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, Kept> m_dirs;
    uint64_t m_uses = 0;                  // counts uses, for the entry used longest ago
    size_t m_longestRel = 0;              // no entry's name is longer (since the entries were last dropped)
    const HbDirHandle* m_root = nullptr;  // the destination the entries belong to
    uint64_t m_identity = 0;              // FsrIdentityGeneration() when filled
    uid_t m_uid = 0;                      // the engine's effective user then
    size_t m_bound = 0;                   // at most this many kept (0: not taken yet)
};
