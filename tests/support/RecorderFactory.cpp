/*
 * Records what buffer handlers ask of the factory and its objects, and fails on demand. The
 * objects write to the factory's call list through a plain pointer, so the factory must outlive
 * them. Each call is noted before its failure switch is tested, so refused calls appear in the
 * list too. "create" entries carry the archived name, the other entries the translated path.
 */
#include "RecorderFactory.h"

#include <cstring>

#include "RKFileHeader.h"

RecorderObject::~RecorderObject() {
    m_factory->calls.push_back("delete " + m_path);
    // Cleared only if it still names this object; a newer object may have taken its place.
    if (m_factory->last == this) m_factory->last = nullptr;
}

int RecorderObject::openObject() {
    m_factory->calls.push_back("open " + m_path);
    if (m_factory->failOpenWith) {
        m_factory->setErrCode(m_factory->failOpenWith);
        return 0;
    }
    return 1;
}

int RecorderObject::writeData(void* d, int length) {
    m_factory->calls.push_back("write " + m_path + " " + std::to_string(length));
    // Tested before failWriteWith, so the exception wins when both are set. The path compared is
    // the translated one, prefix included.
    if (m_factory->throwOnWrite && m_path == m_factory->throwOnWriteOf) throw ClExceptError(m_factory->throwOnWrite);
    if (m_factory->failWriteWith) {
        m_factory->setErrCode(m_factory->failWriteWith);
        return 0;
    }
    data.append(static_cast<const char*>(d), static_cast<size_t>(length));
    // Holds everything the object has accepted so far: writes of "ab" and "c" leave "abc". Refused
    // writes add nothing.
    m_factory->written[m_path] = data;
    return 1;
}

int RecorderObject::makeHole(int length) {
    m_factory->calls.push_back("hole " + m_path + " " + std::to_string(length));
    return 1;
}

int RecorderObject::writeOptHeader(void* buffer, int length) {
    m_factory->calls.push_back("opthdr " + m_path + " " +
                               std::string(static_cast<const char*>(buffer), static_cast<size_t>(length)));
    return 1;
}

int RecorderObject::closeObject() {
    m_factory->calls.push_back("close " + m_path);
    // The code is set although the answer is still 1, so a handler must look at the factory's code
    // to notice it.
    if (m_factory->closeWith != 0) m_factory->setErrCode(m_factory->closeWith);
    return 1;
}

void RecorderObject::resetFilePath(const std::string& srcName, RKFileHeader*, int creationVersion) {
    m_path = m_factory->prefix + srcName;
    m_factory->calls.push_back("reset " + m_path + " v" + std::to_string(creationVersion));
}

RecorderFactory::RecorderFactory(unsigned long options, const char* destDir)
    : FsRestoreObjectsFactory(nullptr, 0, const_cast<char*>(destDir), options) {}

FsRestoreObject* RecorderFactory::createRestoreObject(RKFileHeader* hdr, unsigned long version) {
    // The length is bounded by the field, so a name that fills it without a closing zero is read
    // correctly.
    std::string name(hdr->h_filename, strnlen(hdr->h_filename, sizeof(hdr->h_filename)));
    calls.push_back("create " + name + " v" + std::to_string(version));
    versions.push_back(version);
    if (throwOnCreate) throw ClExceptError(throwOnCreate);
    if (returnNull) return nullptr;
    // The caller owns the object; last only points at it until its destructor clears it.
    last = new RecorderObject(this, prefix + name);
    return last;
}

void RecorderFactory::translatePathname(std::string& toPath, const std::string& fromPath, RKFileHeader*,
                                        unsigned short) {
    toPath = prefix + fromPath;
}

// Looks in the map whatever mappingEnabled says, and leaves toPath untouched when there is no
// entry.
bool RecorderFactory::getMappingPath(std::string& toPath, std::string& fromPath) {
    auto it = mapping.find(fromPath);
    if (it == mapping.end()) return false;
    toPath = it->second;
    return true;
}
