// Which trees a running job restores into, so that a second job does not write into the same place
// at the same time: both would take the other's folders and temporary names for their own, and the
// settling of folder times at the end of one would be undone by the writes of the other.
//
// A job claims its trees before it touches anything below them. The same destination means trees
// that overlap: one's path is the other's or lies below it, or both name the same folder (device and
// inode). A job whose trees overlap those of a running job of another id is refused, with the other
// job's id and process named; the processes of one job (its streams) share its trees.
//
// One file per running job: "<agent folder>/RestoreRestart/Running/job.<pid>.<salt>", 0600, reached
// through trusted folders only, locked (flock) for as long as its job lives: the kernel drops the lock
// with the process, so a killed job's file blocks nobody, and the next claim removes it. The file gets
// its name only once it is locked and whole, and the folder itself is locked while a job looks
// through it and adds its own, so that two jobs that start together cannot both miss each other.
// Text, one line each: "FSRCLAIM1", "job <id>", "pid <pid>", then one line per tree
// "tree <device> <inode> <length> <path>" (device and inode 0 where nothing stands at the path yet).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class FsrDestinationClaim {
public:
    struct Tree {
        uint64_t dev = 0;
        uint64_t ino = 0;
        std::string path;  // absolute, without a trailing '/'
    };
    struct Holder {
        long long jobId = 0;
        long long pid = 0;
        std::vector<Tree> trees;
    };
    enum class Outcome {
        Taken,    // claimed: this job's trees are on record until release
        NotKept,  // no record could be kept (*why): the job goes on unguarded
        Held      // a running job of another id holds an overlapping tree (*why names it)
    };

    FsrDestinationClaim() = default;
    ~FsrDestinationClaim();
    FsrDestinationClaim(const FsrDestinationClaim&) = delete;
    FsrDestinationClaim& operator=(const FsrDestinationClaim&) = delete;

    // Claims the trees (absolute paths) for job jobId below agentDir. The wait for another job that
    // is looking through the record at the same moment ends when stopped() says so.
    Outcome claim(const std::string& agentDir, long long jobId, const std::vector<std::string>& paths,
                  const std::function<bool()>& stopped, std::string* why);
    // The job has ended: its file goes.
    void release();

    // A tree as the path names it now.
    static Tree treeAt(const std::string& path);
    static bool overlap(const Tree& a, const Tree& b);
    static std::string encode(const Holder& h);
    // False when bytes are no such file (or a torn one).
    static bool parse(const std::string& bytes, Holder& out);

private:
    int m_dirFd = -1;
    int m_fd = -1;
    std::string m_name;
};
