// FsRestoreDirectory: a directory item. It makes the directory and its missing ancestors, sets
// owner and mode at open, and at close queues the directory's times with the session's timestamp
// handler, which sets them at the end of the restore, after the contents were written (the close
// itself sets them only when the restore end will not).
#pragma once

#include "objects/clRestoreUnixObject.h"

class FsRestoreDirectory : public FsRestoreUnixObject {
public:
    FsRestoreDirectory(RKFileHeader* header, FsRestoreUnixObjectsFactory* factory);
    ~FsRestoreDirectory() override;

    int openObject() override;
    int closeObject() override;

private:
    bool queueTimes();
    bool setOwnTimes();
    void keepWritableForRestoreUser();
};
