// FsRestoreDirectory: a directory item. It makes the directory and its missing ancestors, sets
// owner and mode at open, and at close queues the directory's times with the session's timestamp
// handler, which sets them again at the end of the restore, after the contents were written.
#pragma once

#include "objects/clRestoreUnixObject.h"

class FsRestoreDirectory : public FsRestoreUnixObject {
public:
    FsRestoreDirectory(RKFileHeader* header, FsRestoreUnixObjectsFactory* factory);
    ~FsRestoreDirectory() override;

    int openObject() override;
    int closeObject() override;

private:
    void queueTimes();
    void keepWritableForRestoreUser();
};
