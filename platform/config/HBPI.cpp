/*
 * Answers questions about this machine through the look-ups inherited from HBPlatformInfo. Calls
 * that take a client name compare it with the configured one and refuse a mismatch, a null or an
 * unset name, leaving ENOENT in lastError_. Success does not reset that error, so it has meaning
 * only after a failed call.
 */
#include "config/HBPI.h"

#include <cerrno>

std::string HBPI_Focus::getFocus() {
    HBPlatformInfo info;
    return info.getFocus();
}

std::string HBPI_Focus::getFocusClientName(bool /*shortName*/) {
    HBPlatformInfo info;
    return info.getClientName();
}

int HBPI_FleetClient::invalidHBPlatform() {
    if (!getClientName().empty()) return 0;
    lastError_ = ENOENT;
    return 1;
}

std::string HBPI_FleetClient::getJobResultsDirectory(const char* clientName) {
    std::string dir;
    std::string me = getClientName();
    // The null test must come before the comparison, and the directory is looked up only once the
    // name matches.
    if (!clientName || me.empty() || me != clientName || !getString("FleetClient", "dJOBRESULTSDIR", dir) ||
        dir.empty()) {
        lastError_ = ENOENT;
        return std::string();
    }
    return dir;
}

int HBPI_ApplicationAgentBase::invalidApplicationAgentType(const char* clientName) {
    std::string me = getClientName();
    if (clientName && !me.empty() && me == clientName) return 0;
    lastError_ = ENOENT;
    return 1;
}

std::string HBPI_FileSystemAgent::getAgentDirectory(const char* clientName) {
    std::string dir;
    if (invalidApplicationAgentType(clientName) != 0) return std::string();
    if (!getString("FileSystemAgent", "dAGENTDIR", dir) || dir.empty()) {
        lastError_ = ENOENT;
        return std::string();
    }
    return dir;
}

std::string HBPI_FileSystemAgent::getJobResultsDirectory(const char* clientName) {
    HBPI_FleetClient client;
    std::string dir = client.getJobResultsDirectory(clientName);
    // The look-up ran on a separate object, so its error is copied for getLastError on this one.
    if (dir.empty()) lastError_ = client.getLastError();
    return dir;
}

bool HBPI_FileSystemAgent::getRemoveBeforeOpen() {
    unsigned long long v = 0;
    return getNumber("FileSystemAgent", "nRemoveBeforeOpen", &v) != 0 && v != 0;
}

int HBPI_Datamover::invalidHBPlatform() {
    // A section is present when any key of it is; the settings file has no empty-section query,
    // so a data mover carries at least its name.
    std::string name;
    if (getString("Datamover", "sName", name)) return 0;
    lastError_ = ENOENT;
    return 1;
}
