// A restore session for the restore-mode tests: init data, job option bits and a results store set
// directly, and the companion at hand; ModesSettings puts a settings file in the test's own tree.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "FsrRecords.h"
#include "session/clRestoreLib.h"
#include "modes/clRestoreLibCompanion.h"
#include "config/HBPlatformInfo.h"
#include "results/StoreResults.h"
#include "FsrTempTree.h"

class ModesSession : public FclRestore {
public:
    // Init data of a job of this application type; the strings are the session's to free.
    void setInit(uint64_t appType, long long jobId = 77, const char* srcClient = "client",
                 const char* extraKey = nullptr, const char* extraValue = nullptr) {
        FSRInitData* d = new FSRInitData();
        d->appType = appType;
        d->jobId = static_cast<uint64_t>(jobId);
        d->fleetNumber = 2;
        d->appNumber = 9;
        d->copyPrecedence = 1;
        d->srcClientName = strdup(srcClient);
        d->destClientName = strdup("destclient");
        d->extraKey = extraKey ? strdup(extraKey) : nullptr;
        d->extraValue = extraValue ? strdup(extraValue) : nullptr;
        m_initData = d;
    }
    FSRInitData* init() { return m_initData; }
    void setInitVer2(uint64_t destClientId) {
        m_initDataVer2 = new FSRInitDataVer2();
        m_initDataVer2->destClientId = destClientId;
    }
    FclRestoreUNIX& c() { return *m_internal; }
    // Job parameters with these option bits (0x8: out of place).
    void setOptions(uint64_t options) {
        if (!m_setParams) m_setParams = new FSRSetParams();
        m_setParams->options = options;
    }
    // A results store in this folder.
    void setResultsDir(const std::string& dir) {
        delete m_storeResults;
        m_storeResults = new StoreResults(2, 77, true, dir.c_str());
    }
};

// Settings file in a temporary tree; switched back to none at the end.
class ModesSettings {
public:
    explicit ModesSettings(const FsrTempTree& tree) : m_path(tree.path("settings")) { write(""); }
    ~ModesSettings() { HBPlatformInfo::setSettingsFile(""); }
    void write(const std::string& text) {
        std::ofstream(m_path) << text;
        HBPlatformInfo::setSettingsFile(m_path);
    }

private:
    std::string m_path;
};
