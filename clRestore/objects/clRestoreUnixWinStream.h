// FsRestoreWindowsFile: a regular file backed up on Windows. Its data is a Windows backup stream;
// only the main data stream lands in the file, stub-carrying streams become the item's stub data.
#pragma once

#include "objects/clRestoreUnixFile.h"
#include "objects/winStreamParser.h"

class FsRestoreWindowsFile : public FsRestoreFile {
public:
    FsRestoreWindowsFile(RKFileHeader* header, FsrObjectJob* factory);
    ~FsRestoreWindowsFile() override;

    int openObject() override;
    int writeData(void* data, int length) override;
    int closeObject() override;

    const WinStreamRestore& streamRestore() const { return _streamRestore; }

private:
    WinStreamRestore _streamRestore;
    bool _streamFailed;  // the stream failed once: nothing more is written for the item
};
