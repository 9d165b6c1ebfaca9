// Restore objects of a cache-database restore. The item's real source path arrives later, in its
// index metadata, through resetFilePath; after the parent class has opened the item, the
// directories created above its top-level destination get their owner and mode by matching that
// source path (the parent classes skip this for cache-database restores).
#pragma once

#include <string>

#include "objects/clRestoreUnixDir.h"
#include "objects/clRestoreUnixFile.h"

class FsRestoreUnixCacheFile : public FsRestoreFile {
public:
    FsRestoreUnixCacheFile(RKFileHeader* header, FsrObjectJob* factory);
    ~FsRestoreUnixCacheFile() override;

    int openObject() override;
    void resetFilePath(const std::string& sourceName, RKFileHeader* header, int creationVersion) override;

    const std::string& sourcePath() const { return _sourcePath; }

private:
    std::string _sourcePath;
};

class FsRestoreUnixCacheDirectory : public FsRestoreDirectory {
public:
    FsRestoreUnixCacheDirectory(RKFileHeader* header, FsrObjectJob* factory);
    ~FsRestoreUnixCacheDirectory() override;

    int openObject() override;
    void resetFilePath(const std::string& sourceName, RKFileHeader* header, int creationVersion) override;

    const std::string& sourcePath() const { return _sourcePath; }

private:
    std::string _sourcePath;
};
