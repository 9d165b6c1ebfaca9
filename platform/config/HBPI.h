// Typed views of the platform settings used by the restore engine (see config/HBPlatformInfo.h
// for the file format). Keys read here:
//   [Platform]        sFocus, sClientName (see HBPlatformInfo)
//   [FleetClient]     dJOBRESULTSDIR   root of job results (results store, partial-restore counts)
//   [FileSystemAgent] dAGENTDIR        the file-system agent's own directory (restart information)
//                     nRemoveBeforeOpen  non-zero: remove an existing file before opening it
//   [Datamover]       sName            set when this machine is a data mover
// Each answers for the focus client only: another client name is refused, as this machine keeps
// no settings for other clients.
#pragma once

#include <string>

#include "config/HBPlatformInfo.h"

class HBPI_Focus : public HBPlatformInfo {
public:
    // The process's configuration focus.
    static std::string getFocus();
    // This client's name (the argument asks for the short form and is kept for the caller's form).
    static std::string getFocusClientName(bool shortName = true);
};

class HBPI_FleetClient : public HBPlatformInfo {
public:
    // 0 when this machine is a configured client (a client name is set), non-zero otherwise.
    int invalidHBPlatform();
    // Job results root of a client; empty when unknown (getLastError then tells ENOENT).
    std::string getJobResultsDirectory(const char* clientName);
};

class HBPI_ApplicationAgentBase : public HBPlatformInfo {
public:
    // 0 when the agent is installed for that client (here: it is the focus client), non-zero otherwise.
    int invalidApplicationAgentType(const char* clientName);
};

class HBPI_FileSystemAgent : public HBPI_ApplicationAgentBase {
public:
    // The agent directory of a client; empty when unknown.
    std::string getAgentDirectory(const char* clientName);
    std::string getJobResultsDirectory(const char* clientName);
    bool getRemoveBeforeOpen();
};

class HBPI_Datamover : public HBPlatformInfo {
public:
    // 0 when [Datamover] sName is set, non-zero otherwise.
    int invalidHBPlatform();
};
