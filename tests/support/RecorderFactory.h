// Test doubles of the object factory and the restore object that record every call, so buffer
// handler tests see the handlers' own behaviour without the real restore objects.
//
//   RecorderFactory f(options);
//   f.failOpenWith = 0x17000012;           // the next objects fail openObject with that code
//   session.useFactory(&f);
//   ... f.calls  // "create /a v0", "open /a", "write /a 3", "hole /a 4096", "close /a", "delete /a"
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "objects/FsRestoreObject.h"
#include "factory/FsRestoreObjectsFactory.h"

class RecorderFactory;

// A restore object whose operations are recorded in its factory's call list. The translated path
// is the header's name under the factory's destination prefix.
class RecorderObject : public FsRestoreObject {
public:
    RecorderObject(RecorderFactory* f, const std::string& path) : m_factory(f), m_path(path) {}
    ~RecorderObject() override;

    int openObject() override;
    int writeData(void* data, int length) override;
    int makeHole(int length) override;
    int writeOptHeader(void* buffer, int length) override;
    int closeObject() override;
    const std::string& getTranslatedPathname() override { return m_path; }
    void setArchFileAppType(unsigned long type) override { appType = type; }
    void setDocRestore(bool d) override { docRestore = d; }
    std::string GetRestoredItemType() override { return itemType; }
    void resetFilePath(const std::string& srcName, RKFileHeader* header, int creationVersion) override;

    std::string data;  // bytes written
    unsigned long appType = 0;
    bool docRestore = false;
    std::string itemType = " DATA";

private:
    RecorderFactory* m_factory;
    std::string m_path;
};

class RecorderFactory : public FsRestoreObjectsFactory {
public:
    explicit RecorderFactory(unsigned long options = 0x20, const char* destDir = "");

    FsRestoreObject* createRestoreObject(RKFileHeader* hdr, unsigned long version) override;
    int isReboot() const override { return 0; }
    void translatePathname(std::string& toPath, const std::string& fromPath, RKFileHeader* hdr,
                           unsigned short fileType) override;
    bool isFileMappingEnabled() override { return mappingEnabled; }
    bool getMappingPath(std::string& toPath, std::string& fromPath) override;

    void setValidateOnly(bool v) { m_validateOnly = v; }
    void setRestoreOnlyIfExists(bool v) { m_restoreOnlyIfExists = v; }
    void setRestoreDataNotStub(bool v) { m_restoreDataNotStub = v; }

    std::vector<std::string> calls;
    std::map<std::string, std::string> written;  // data per path, kept after the object is gone
    unsigned long failOpenWith = 0;              // openObject answers 0 with this code
    unsigned long failWriteWith = 0;             // writeData answers 0 with this code
    unsigned long closeWith = 0;                 // closeObject answers 1 with this code (a close that
                                                 // left its item standing, as refused attributes)
    int throwOnCreate = 0;                       // createRestoreObject throws ClExceptError(code)
    int throwOnWrite = 0;                        // writeData of the path throwOnWriteOf throws ClExceptError(code)
    std::string throwOnWriteOf;
    bool returnNull = false;  // createRestoreObject answers null (code untouched)
    std::string prefix;       // translated path = prefix + name
    bool mappingEnabled = false;
    std::map<std::string, std::string> mapping;
    std::vector<unsigned long> versions;  // creation versions received
    RecorderObject* last = nullptr;
};
