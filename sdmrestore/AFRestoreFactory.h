// The engine factory: turns a job's application type into the application-free engine for it.
//
// The host makes one factory per job with the job's application type, drives the engine it holds
// (a restore session: initialize, receiveRestoreMsgs, finalize) and destroys the factory after
// finalize, which destroys the engine. The factory owns its engine and cannot be copied.
//
// Which engine serves which type is one table (AFRestoreFactory::Table); an unlisted type gets the
// plain AFRestoreLib: the index-free engine with job folders and no made-up headers.
#ifndef SDMRESTORE_AFRESTOREFACTORY_H
#define SDMRESTORE_AFRESTOREFACTORY_H

#include <cstddef>
#include <memory>

#include "events/EvEvent.h"
#include "sdmrestore/AFRestoreLib.h"

// The engines the table can name (their classes: sdmrestore/AFRestoreLib.h lists the headers).
enum class AFEngineKind { Plain, DB2, Oracle, Sybase, PostgreSQL };

// One row of the type-to-engine table.
struct AFEngineChoice {
    unsigned int appType;
    AFEngineKind kind;
    const char* logLine;  // logged when the engine is made
};

class AFRestoreFactory {
public:
    explicit AFRestoreFactory(const int& appType);
    ~AFRestoreFactory();

    AFRestoreFactory(const AFRestoreFactory&) = delete;
    AFRestoreFactory& operator=(const AFRestoreFactory&) = delete;

    void Init();
    // The engine; the factory keeps it. None only when the type's engine could not be made.
    AFRestoreLib* getRestoreObject() { return m_restoreObject.get(); }

    // A new engine for the application type, owned by the caller; none when its engine is not
    // part of this build or memory ran out (logged).
    static AFRestoreLib* GetRestoreObject(unsigned int appType);

    // The table: the engine of an application type (Plain for an unlisted one), and its row.
    static AFEngineKind EngineKindFor(unsigned int appType);
    static const AFEngineChoice* Table(size_t& rows);
    static const char* EngineKindName(AFEngineKind kind);

private:
    EvEvent m_event;
    std::unique_ptr<AFRestoreLib> m_restoreObject;
};

#endif
