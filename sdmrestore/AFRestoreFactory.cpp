// The engine factory: application type to application-free engine.
#include "sdmrestore/AFRestoreFactory.h"

#include <new>

#include "events/CLogWriterInterface.h"
#include "sdmrestore/DB2AFRestoreLib.h"
#include "sdmrestore/OracleAFRestoreLib.h"
#include "sdmrestore/PostgreSQLAFRestoreLib.h"
#include "sdmrestore/SybaseAFRestoreLib.h"

namespace {

// The rows tie an application type to an engine kind and a log line, and both EngineKindFor and
// GetRestoreObject search them from the front, so the first row with a type wins. Several types
// share one engine: 22, 61, 80 and 135 all lead to Oracle, and makeEngine hands the type on to the
// database engine's constructor. A type without a row, such as 7, ends up with the Plain engine.
const AFEngineChoice kTable[] = {
    {5, AFEngineKind::Sybase, "Instantiating handler for Sybase"},
    {22, AFEngineKind::Oracle, "Instantiating handler for Oracle"},
    {37, AFEngineKind::DB2, "Instantiating handler for DB2"},
    {61, AFEngineKind::Oracle, "Instantiating handler for SAP on Oracle"},
    {62, AFEngineKind::DB2, "Instantiating handler for DB2"},
    {80, AFEngineKind::Oracle, "Instantiating handler for Oracle RAC"},
    {103, AFEngineKind::DB2, "Instantiating handler for DB2"},
    {125, AFEngineKind::PostgreSQL, "Instantiating handler for PostgreSQL"},
    {135, AFEngineKind::Oracle, "Instantiating handler for SAP HANA"},
};

// The engine of a kind, given the application type; none for an engine this build lacks.
AFRestoreLib* makeEngine(AFEngineKind kind, unsigned int appType) {
    // A kind without a case drops out of the switch to the log line and a null result. The nothrow
    // form also turns a failed allocation into null, so the caller has to test what it gets.
    switch (kind) {
    case AFEngineKind::PostgreSQL: return new (std::nothrow) PostgreSQLAFRestoreLib(appType);
    case AFEngineKind::Plain: return new (std::nothrow) AFRestoreLib();
    case AFEngineKind::Oracle: return new (std::nothrow) OracleAFRestoreLib(appType);
    case AFEngineKind::Sybase: return new (std::nothrow) SybaseAFRestoreLib(appType);
    case AFEngineKind::DB2: return new (std::nothrow) DB2AFRestoreLib(appType);
    }
    FSR_LOG(-1, "Restore: the %s engine is not part of this build", AFRestoreFactory::EngineKindName(kind));
    return nullptr;
}

}  // namespace

// The row count is worked out from the array, so a new row needs no second edit. The pointer
// refers to static storage and must not be freed.
const AFEngineChoice* AFRestoreFactory::Table(size_t& rows) {
    rows = sizeof(kTable) / sizeof(kTable[0]);
    return kTable;
}

AFEngineKind AFRestoreFactory::EngineKindFor(unsigned int appType) {
    for (const AFEngineChoice& row : kTable)
        if (row.appType == appType) return row.kind;
    return AFEngineKind::Plain;
}

const char* AFRestoreFactory::EngineKindName(AFEngineKind kind) {
    switch (kind) {
    case AFEngineKind::Plain: return "index-free";
    case AFEngineKind::DB2: return "DB2";
    case AFEngineKind::Oracle: return "Oracle";
    case AFEngineKind::Sybase: return "Sybase";
    case AFEngineKind::PostgreSQL: return "PostgreSQL";
    }
    return "unknown";
}

AFRestoreFactory::AFRestoreFactory(const int& appType) {
    Init();
    // A negative type turns into a large unsigned number, -1 into 4294967295, which matches no row
    // and so gets the plain engine.
    m_restoreObject.reset(GetRestoreObject(static_cast<unsigned int>(appType)));
}

void AFRestoreFactory::Init() {}

AFRestoreFactory::~AFRestoreFactory() {
    FSR_LOG(2, "Trace in.");
    FSR_LOG(0, "Destructing restore object");
    // Destroying the engine stops and joins its threads, so this call can wait until they have
    // ended.
    m_restoreObject.reset();
}

AFRestoreLib* AFRestoreFactory::GetRestoreObject(unsigned int appType) {
    FSR_LOG(2, "Trace in");
    FSR_LOG(0, "Instantiating app free restore class type [%d]", static_cast<int>(appType));
    for (const AFEngineChoice& row : kTable) {
        if (row.appType != appType) continue;
        FSR_LOG(0, "%s", row.logLine);
        // The search ends at the matching row even when makeEngine returns null: a database job
        // whose engine cannot be made gets no engine, not the plain one.
        return makeEngine(row.kind, appType);
    }
    FSR_LOG(0, "Unknown vendor class type [%d], running in standard index free mode.", static_cast<int>(appType));
    return makeEngine(AFEngineKind::Plain, appType);
}
