// Restoring single items through the real object factory, for the tests of the restore objects of
// each item kind: a temporary destination, a factory over one source path, hand-made item headers
// and the session's call order (open, optional headers, data, close).
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FsrTempTree.h"
#include "RKFileHeader.h"

class FclRestore;
class FsRestoreObject;
class FsRestoreUnixObjectsFactory;

struct KindsItem {
    KindsItem() = default;
    explicit KindsItem(std::string itemName, uint64_t itemMode = 0100644, std::vector<std::string> itemData = {})
        : name(std::move(itemName)), mode(itemMode), data(std::move(itemData)) {}

    std::string name;  // archived path, below the source path "/src"
    uint64_t mode = 0100644;
    uint64_t uid = 0;
    uint64_t gid = 0;
    uint64_t mtime = 1500000000;
    uint32_t atime = 1400000000;
    uint64_t ctime = 1450000000;
    uint32_t rdev = 0;
    uint32_t dev = 0;
    uint32_t osType = 0;
    uint32_t flags = 0;
    uint64_t size = 0;
    std::vector<std::string> data;  // data buffers, in order
};

struct KindsResult {
    int open = -1;
    int write = 1;  // 0 when any data buffer failed
    int close = -1;
    unsigned long err = 0;
    std::string path;
};

class RestoreKindsFixture {
public:
    // options: the job's option bits (an out-of-place restore below a temporary destination is
    // always selected); session: optional; beforeFactory: called with the destination before the
    // factory is made (which reads the session's job then).
    explicit RestoreKindsFixture(unsigned long options = 0, FclRestore* session = nullptr,
                                 const std::function<void(const std::string& dest)>& beforeFactory = {});
    ~RestoreKindsFixture();

    const std::string& dest() const { return m_tree.root(); }
    FsrTempTree& tree() { return m_tree; }
    FsRestoreUnixObjectsFactory& factory() { return *m_factory; }

    RKFileHeader header(const KindsItem& item) const;
    // Asks the factory for the item's object (null when it threw; err holds the code then).
    std::unique_ptr<FsRestoreObject> create(const KindsItem& item, RKFileHeader& hdr, unsigned long& err);
    // The item's object, made and opened as the session does; null when the factory refused it or
    // the open failed (the factory's code says which).
    std::unique_ptr<FsRestoreObject> open(const KindsItem& item);
    // The whole road of one item; close is skipped when open failed, as the session does.
    KindsResult restore(const KindsItem& item, const std::vector<std::string>& optHeaders = {});

    // Where an archived name lands.
    std::string destPath(const std::string& name) const;
    // A path beneath the destination as a path of tree(); where an archived name lands, so.
    std::string relative(const std::string& path) const { return path.substr(dest().size() + 1); }
    std::string destRelative(const std::string& name) const { return relative(destPath(name)); }
    // The content of a file restored at a destination path.
    std::string readRestored(const std::string& path) const { return m_tree.readFile(relative(path)); }

private:
    FsrTempTree m_tree;
    std::unique_ptr<FsRestoreUnixObjectsFactory> m_factory;
};

// Settings for one test: a settings file with the given lines, removed afterwards.
class ScopedSettings {
public:
    explicit ScopedSettings(const std::string& content);
    ~ScopedSettings();

private:
    std::string m_path;
    std::string m_previous;
};

bool kindsIsRoot();
