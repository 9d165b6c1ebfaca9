// FsRestoreDirectory: a directory item. It makes the directory and its missing ancestors, sets
// owner and mode at open, and at close queues the directory's times with the session's timestamp
// handler, which sets them at the end of the restore, after the contents were written (the close
// itself sets them only when the restore end will not).
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "objects/clRestoreUnixObject.h"

class FsRestoreDirectory : public FsRestoreUnixObject {
public:
    FsRestoreDirectory(RKFileHeader* header, FsrObjectJob* factory);
    ~FsRestoreDirectory() override;

    int openObject() override;
    int closeObject() override;
    // The folder's own times go where every folder time of the job goes (FsrFolderFixups).
    int Utime(const std::string& path, struct utimbuf* times) override;

private:
    bool queueTimes();
    void leaveUnfinished();
    void noteFailedForRerun();
    bool setOwnTimes();
    void keepWritableForRestoreUser();
    // A folder the job found, before its open gives it the archived owner, mode and ACLs: who could
    // write it as found still counts for what stands in it (HbNoteFolderAsFound).
    void noteFolderAsFound();
    // Makes the folder: in the folder its existence check was made in, where that found nothing,
    // else by the walk that makes missing parents. False with errno.
    bool makeFolder();
    // A symbolic link at the folder's own name. One the job did not make is gone through where the
    // rule for links lets it (0, _throughLink set), else refused (-1, errno ENOLINK). One the job
    // made, or one that leads nowhere it may go: removed under unconditional overwrite (1), else
    // kept and refused for the rest of the job (-1, errno ENOTDIR). 0 when no link is there.
    int replaceLinkAtName();
    // The folder this item made, held from right after the make found it at its name (leaf in
    // parentFd, the same device and inode): the one object its owner, mode, record and ACL reads
    // act on, and the kept folder for the items below it (_madeHeld). Left unheld where it cannot
    // be held so: those steps then go by name.
    void holdAtName(int parentFd, const std::string& leaf);
    // The folder this item made, once owner, mode and ACLs are set: its identity for the restore
    // end, and the kept folder for the items below it.
    void holdMadeFolder(const std::shared_ptr<const HbDirHandle>& parent, const std::string& leaf);

    bool _madeKnown = false;       // _made is the fstat of the folder this item made
    bool _madeWithoutAcl = false;  // ... and it has no ACL: it inherited none and was given none
    bool _throughLink = false;     // the folder is where a link at its name leads, found as it is
    struct stat _made;
    // The folder this item made at its name, as the make confirmed it there (valid with _folderMade
    // where the make in the checked parent made it): what the item acts on is that folder.
    struct stat _madeAtName {};
};
