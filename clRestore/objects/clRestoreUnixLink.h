// FsRestoreSymlink: a symbolic link. Its target arrives as the item's data, possibly in several
// buffers, and its ACL may arrive before the data; the link is made at close, once the whole
// target is known, beside its name, gets its ACL, owner and times there, and then takes its name.
#pragma once

#include <string>

#include "objects/clRestoreUnixObject.h"

class FsRestoreSymlink : public FsRestoreUnixObject {
public:
    FsRestoreSymlink(RKFileHeader* header, FsrObjectJob* factory);
    ~FsRestoreSymlink() override;

    int openObject() override;
    int writeData(void* data, int length) override;
    int writeOptHeader(void* buffer, int length) override;
    int closeObject() override;

    const std::string& target() const { return _symlinkTarget; }

private:
    // Makes the link beside its name, finishes it there and gives it the name whole (missing
    // parents are made first; a folder at the name gives way only under unconditional overwrite).
    int makeLink();
    struct LinkSteps;  // clRestoreUnixLink.cpp
    // Puts back a folder that an earlier job moved aside from the link's name and left there
    // (ended before it made the link); one it left beside a link it made is removed under
    // unconditional overwrite, or named in the item's line.
    void settleEarlierReplacement();
    // What stays beside the link of the folder that stood at its name (its path), for the line.
    std::string _keptBeside;

    std::string _symlinkTarget;
    bool _targetTooLong = false;  // the target outgrew PATH_MAX: nothing is made
    char* _savedOptHeader;
    int32_t _savedOptHeaderLen;
};
