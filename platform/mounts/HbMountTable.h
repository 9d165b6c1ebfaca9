// The host's mount table as the restore engine reads it: the file named by the setting
// [Platform] sMountTable when it is set (a table in /proc/self/mounts form, for hosts whose mounts
// are described elsewhere and for tests), otherwise /proc/self/mounts.
#pragma once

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
