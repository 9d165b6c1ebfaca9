/*
 * Supplies the object that tells a restore session whether an item must be read, plus a
 * table-driven variant of it. The factory overloads return a maker's product or a plain object
 * whose inherited answers mean "read it" and "not enabled". Holders release an object through
 * destroyObj, since the destructor is protected. In the scripted variant shouldRestore or
 * shouldRestoreEx comes first, and getErrorCode and getDestinationName then report on that latest
 * decision.
 */
#include "optimize/SeekDecisionFactoryObj.h"

#include <new>

namespace {
std::mutex g_makerLock;
SeekDecisionFactoryObj::Maker g_maker;

// The object this client makes by itself: it never enables optimisation.
class NonDeciding : public SeekDecisionFactoryObj {};
}  // namespace

SeekDecisionFactoryObj::~SeekDecisionFactoryObj() {}

SeekDecisionFactoryObj* SeekDecisionFactoryObj::allocateObj(int) { return new (std::nothrow) NonDeciding(); }

SeekDecisionFactoryObj* SeekDecisionFactoryObj::allocateObj(FsRestoreObjectsFactory* factory, FclRestore* session) {
    Maker maker;
    {
        // The maker is copied under the lock but called after its release, so a maker may itself
        // call setDecidingMaker without deadlocking.
        std::lock_guard<std::mutex> g(g_makerLock);
        maker = g_maker;
    }
    // The maker's result is passed on as it is: a null from it reaches the caller and does not
    // fall back to NonDeciding.
    if (maker) return maker(factory, session);
    return new (std::nothrow) NonDeciding();
}

void SeekDecisionFactoryObj::setDecidingMaker(Maker maker) {
    std::lock_guard<std::mutex> g(g_makerLock);
    g_maker = std::move(maker);
}

void SeekDecisionFactoryObj::destroyObj() { delete this; }
int SeekDecisionFactoryObj::initialize(FsRestoreObjectsFactory*, FclRestore*, EvEvent*, bool, CTimeStamp*) { return 1; }
int SeekDecisionFactoryObj::shouldRestore(const char*, uint64_t, uint64_t, uint64_t) { return 1; }
// Answers by itself without calling shouldRestore, so a subclass that overrides just shouldRestore
// does not change this one.
int SeekDecisionFactoryObj::shouldRestoreEx(const char*, uint64_t, uint64_t, uint64_t, uint64_t) { return 1; }
int SeekDecisionFactoryObj::getErrorCode() { return 0; }
void SeekDecisionFactoryObj::getDestinationName(std::string& name) { name.clear(); }
void SeekDecisionFactoryObj::restoreEnd() {}
bool SeekDecisionFactoryObj::isEnabled() { return false; }
void SeekDecisionFactoryObj::addSyncEntry(const char*, uint64_t) {}

// ---- The scripted deciding object. ----

SeekDecisionScripted::SeekDecisionScripted(Shared* shared) : m_shared(shared) {
    // The Shared block is not owned: it must be non-null and outlive the object, because
    // destroyObj still writes to it.
    std::lock_guard<std::mutex> g(m_shared->lock);
    ++m_shared->made;
}

void SeekDecisionScripted::destroyObj() {
    {
        std::lock_guard<std::mutex> g(m_shared->lock);
        ++m_shared->destroyed;
    }
    delete this;
}

int SeekDecisionScripted::initialize(FsRestoreObjectsFactory*, FclRestore*, EvEvent*, bool syncRestore,
                                     CTimeStamp* lastSyncBackupTime) {
    std::lock_guard<std::mutex> g(m_shared->lock);
    m_shared->syncRestore = syncRestore;
    m_shared->hadSyncTime = lastSyncBackupTime != nullptr;
    return m_shared->initializeResult;
}

int SeekDecisionScripted::shouldRestore(const char* path, uint64_t, uint64_t, uint64_t) {
    std::lock_guard<std::mutex> g(m_shared->lock);
    std::string p = path ? path : "";
    m_shared->asked.push_back(p);
    auto it = m_shared->skip.find(p);
    // With skip holding "/a" -> {5, "b"}, asking for "/a" returns 0 and leaves code 5 and name
    // "b"; asking for "/c" next returns 1 and resets them to 0 and empty.
    if (it == m_shared->skip.end()) {
        m_lastCode = 0;
        m_lastDest.clear();
        return 1;
    }
    m_shared->met.insert(p);
    m_lastCode = it->second.code;
    m_lastDest = it->second.destName;
    return 0;
}

int SeekDecisionScripted::shouldRestoreEx(const char* path, uint64_t extraId, uint64_t flags, uint64_t version,
                                          uint64_t extraInfo) {
    {
        std::lock_guard<std::mutex> g(m_shared->lock);
        m_shared->extraInfo.push_back(extraInfo);
    }
    // The lock had to be released first: shouldRestore takes the same non-recursive mutex.
    return shouldRestore(path, extraId, flags, version);
}

int SeekDecisionScripted::getErrorCode() { return m_lastCode; }
void SeekDecisionScripted::getDestinationName(std::string& name) { name = m_lastDest; }

void SeekDecisionScripted::restoreEnd() {
    std::lock_guard<std::mutex> g(m_shared->lock);
    ++m_shared->restoreEnds;
}

bool SeekDecisionScripted::isEnabled() {
    std::lock_guard<std::mutex> g(m_shared->lock);
    return m_shared->enabled;
}

void SeekDecisionScripted::addSyncEntry(const char* path, uint64_t) {
    std::lock_guard<std::mutex> g(m_shared->lock);
    m_shared->syncEntries.push_back(path ? path : "");
}
