// The host's mount table as the restore engine reads it: the file named by the setting
// [Platform] sMountTable when it is set (a table in /proc/self/mounts form, for hosts whose mounts
// are described elsewhere and for tests), otherwise /proc/self/mounts.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "CTqError.h"
#include "util/HbMntTab.h"

// hostText, when given, receives the text of /proc/self/mounts when that is the table read (it is
// left empty when the setting names another).
CTqError HbReadMountTable(std::list<HbMntTab::Entry>& volumes, std::string* hostText = nullptr);

// One job's view of the mount table: read at the job's first question and kept until the job
// itself mounts or unmounts something (forget), so that the questions a job asks of its
// destination (GlusterFS, stubs, Lustre, NFS) read the table once. An unreadable table is not
// kept: the next question reads again. Thread-safe.
class HbJobMountTable {
public:
    struct Table {
        std::list<HbMntTab::Entry> volumes;  // as HbReadMountTable gives them
        // The text of /proc/self/mounts when that is the table read (no sMountTable setting), for
        // readers that parse the host's own table themselves.
        bool hostTable = false;
        std::string hostText;
    };

    // The kept table, read now when none is kept; never null (empty when unreadable).
    std::shared_ptr<const Table> get();
    // The next get() reads the table again.
    void forget();

private:
    std::mutex m_lock;
    std::shared_ptr<const Table> m_table;
};

// Mounts judged by the kernel's own mount table and mount ids, never by device numbers alone: the
// layers of an overlay show other device numbers with nothing mounted between them.
//
// The mount id of name in dirFd (name "" for dirFd itself), not following a link; false with errno
// where the kernel cannot tell.
bool HbMountIdAt(int dirFd, const char* name, uint64_t* id);
// Whether name in dirFd (not followed; "" for dirFd itself) lies on another mount than the one
// whose id is mountId: a mount point, or anything on another file system. 1 yes, 0 no, -1 with
// errno where the kernel cannot tell. The one test of every walk that must stay on one mount.
int HbOtherMountAt(int dirFd, const char* name, uint64_t mountId);
// Whether anything is mounted on the folder open at dirFd or anywhere below it: the folder is a
// mount point, or a mount of /proc/self/mountinfo hangs below the folder's own mount at a point
// at or below the folder. 1 yes, 0 no, -1 with errno when that cannot be told.
int HbMountAtOrBelow(int dirFd);
