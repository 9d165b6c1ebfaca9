/*
 * Restores single hand-made items through the real factory into a temporary tree and reports each
 * step's answer. A KindsItem becomes a header, create turns that into a restore object, and open
 * or restore carries it further; errors arrive either as an exception caught in create or as the
 * factory's code. ScopedSettings swaps the process-wide settings file for the length of a scope.
 */
#include "RestoreKindsFixture.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "FsrJobOptions.h"
#include "objects/FsRestoreObject.h"
#include "FsrRecords.h"
#include "factory/clRestoreUnixFactory.h"
#include "config/HBPlatformInfo.h"

RestoreKindsFixture::RestoreKindsFixture(unsigned long options, FclRestore* session,
                                         const std::function<void(const std::string& dest)>& beforeFactory) {
    // Runs before the factory is made, because the factory reads the session's job in its
    // constructor; the destination already exists by then.
    if (beforeFactory) beforeFactory(m_tree.root());
    FSRSrcPath* table = static_cast<FSRSrcPath*>(calloc(1, sizeof(FSRSrcPath)));
    table[0].index = 0;
    table[0].stripLevel = 1;  // "/src/x" lands at "<dest>/x"
    table[0].path = strdup("/src");
    m_factory.reset(new FsRestoreUnixObjectsFactory(nullptr, table, 1, const_cast<char*>(m_tree.root().c_str()),
                                                    options | FSR_OPT_DEST_GIVEN | FSR_OPT_STRIP, session));
}

// Defined here because the header only declares the factory's class, and unique_ptr needs the full
// type to delete it. The factory goes before the tree, in reverse order of declaration.
RestoreKindsFixture::~RestoreKindsFixture() = default;

RKFileHeader RestoreKindsFixture::header(const KindsItem& item) const {
    RKFileHeader h;
    h.clearAll();
    h.h_version = 2;
    h.h_mode = item.mode;
    h.h_uid = item.uid;
    h.h_gid = item.gid;
    h.h_mtime = item.mtime;
    h.h_atime = item.atime;
    h.h_ctime = item.ctime;
    h.h_rdev = item.rdev;
    h.h_dev = item.dev;
    h.h_ostype = item.osType;
    h.h_flags = item.flags;
    h.h_nlink = 1;
    size_t size = item.size;
    // A size of 0 means "take it from the data": buffers "abc" and "de" give 5. A nonzero size
    // stands as given, even if the data differs.
    if (size == 0)
        for (const std::string& d : item.data) size += d.size();
    h.h_size = size;
    std::string name = "/src/" + item.name;
    strncpy(h.h_filename, name.c_str(), sizeof(h.h_filename) - 1);
    // Counts the closing zero: item "a" becomes "/src/a", size 7.
    h.h_namesize = static_cast<uint32_t>(name.size() + 1);
    return h;
}

std::unique_ptr<FsRestoreObject> RestoreKindsFixture::create(const KindsItem& item, RKFileHeader& hdr,
                                                             unsigned long& err) {
    hdr = header(item);
    // Stays 0 unless the factory throws, so a null object with err 0 means the factory itself
    // answered null.
    err = 0;
    try {
        std::unique_ptr<FsRestoreObject> obj(m_factory->createRestoreObject(&hdr, 0));
        return obj;
    } catch (const ClExceptError& e) {
        err = static_cast<unsigned long>(e.getErrCode());
        return nullptr;
    }
}

std::unique_ptr<FsRestoreObject> RestoreKindsFixture::open(const KindsItem& item) {
    RKFileHeader hdr;
    unsigned long err = 0;
    std::unique_ptr<FsRestoreObject> obj = create(item, hdr, err);
    if (obj && obj->openObject() != 1) obj.reset();
    return obj;
}

KindsResult RestoreKindsFixture::restore(const KindsItem& item, const std::vector<std::string>& optHeaders) {
    KindsResult r;
    RKFileHeader hdr;
    std::unique_ptr<FsRestoreObject> obj = create(item, hdr, r.err);
    // open and close keep their -1 here, which tells "never tried" from an open that answered 0.
    if (!obj) return r;
    r.path = obj->getTranslatedPathname();
    r.open = obj->openObject();
    if (r.open) {
        for (const std::string& h : optHeaders)
            obj->writeOptHeader(const_cast<char*>(h.data()), static_cast<int>(h.size()));
        for (const std::string& d : item.data)
            if (!obj->writeData(const_cast<char*>(d.data()), static_cast<int>(d.size()))) r.write = 0;
        r.close = obj->closeObject();
    }
    // Replaces the 0 from create with the factory's code after the last step, also when all steps
    // succeeded.
    r.err = m_factory->getErrCode();
    return r;
}

std::string RestoreKindsFixture::destPath(const std::string& name) const {
    std::string out;
    m_factory->translatePathname(out, "/src/" + name, nullptr, 0x8000);
    return out;
}

ScopedSettings::ScopedSettings(const std::string& content) {
    char path[] = "/tmp/kinds_settings_XXXXXX";
    int fd = mkstemp(path);
    // mkstemp has created the file and filled in its name; the stream below opens it again by that
    // name.
    if (fd >= 0) close(fd);
    m_path = path;
    std::ofstream(m_path) << content;
    // Remembered before the switch, so nested scopes each put back the file that was in force
    // around them.
    m_previous = HBPlatformInfo::getSettingsFile();
    HBPlatformInfo::setSettingsFile(m_path);
}

ScopedSettings::~ScopedSettings() {
    // Switched back before the file is removed, so the settings do not name a deleted file.
    HBPlatformInfo::setSettingsFile(m_previous);
    unlink(m_path.c_str());
}

bool kindsIsRoot() { return geteuid() == 0; }
