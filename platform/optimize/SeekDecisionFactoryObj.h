// The restore optimiser: decides, before the restore head is asked for an item, whether the item
// needs to be read at all.
//
// The session owns one object through a SeekDecisionFactoryObj pointer and calls its operations
// in this order of the table: destroyObj, initialize, shouldRestore, shouldRestoreEx,
// getErrorCode, getDestinationName, restoreEnd, isEnabled, addSyncEntry.
//
// What this client carries:
// - allocateObj(0): the object of jobs without optimisation; never enabled, decides nothing.
// - allocateObj(factory, session): the deciding object. This client has no optimiser of its own,
//   so by default the object answers "not enabled" and every item is read. A process may install
//   a maker (setDecidingMaker) that returns another deciding object; the test double
//   SeekDecisionScripted below is one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

class CTimeStamp;
class EvEvent;
class FclRestore;
class FsRestoreObjectsFactory;

class SeekDecisionFactoryObj {
public:
    // Null when no object can be made.
    static SeekDecisionFactoryObj* allocateObj(int kind);
    static SeekDecisionFactoryObj* allocateObj(FsRestoreObjectsFactory* factory, FclRestore* session);

    // Test and host seam: makes the deciding object of allocateObj(factory, session); an empty
    // function restores the default (not enabled).
    typedef std::function<SeekDecisionFactoryObj*(FsRestoreObjectsFactory*, FclRestore*)> Maker;
    static void setDecidingMaker(Maker maker);

    // ---- The object's operations, in table order. ----
    virtual void destroyObj();
    // 0 means failure.
    virtual int initialize(FsRestoreObjectsFactory* factory, FclRestore* session, EvEvent* event, bool syncRestore,
                           CTimeStamp* lastSyncBackupTime);
    // 0 means the item is not to be read.
    virtual int shouldRestore(const char* path, uint64_t extraId, uint64_t flags, uint64_t version);
    virtual int shouldRestoreEx(const char* path, uint64_t extraId, uint64_t flags, uint64_t version,
                                uint64_t extraInfo);
    // The error code to record for the item of the last "not to be read" decision.
    virtual int getErrorCode();
    // The destination name of the last decision (may stay empty).
    virtual void getDestinationName(std::string& name);
    virtual void restoreEnd();
    virtual bool isEnabled();
    virtual void addSyncEntry(const char* path, uint64_t flags);

protected:
    SeekDecisionFactoryObj() = default;
    virtual ~SeekDecisionFactoryObj();
    SeekDecisionFactoryObj(const SeekDecisionFactoryObj&) = delete;
    SeekDecisionFactoryObj& operator=(const SeekDecisionFactoryObj&) = delete;
};

// A deciding object driven by a table: paths listed in `skip` are not read and get their code and
// destination name; every other path is read. Every call is recorded. Thread-safe.
class SeekDecisionScripted : public SeekDecisionFactoryObj {
public:
    struct Skip {
        int code;
        std::string destName;
    };
    struct Shared {
        std::mutex lock;
        std::map<std::string, Skip> skip;
        bool enabled = true;
        int initializeResult = 1;
        int made = 0;
        int destroyed = 0;
        int restoreEnds = 0;
        bool syncRestore = false;
        bool hadSyncTime = false;
        std::vector<std::string> asked;        // paths put to shouldRestore(Ex)
        std::vector<uint64_t> extraInfo;       // extraInfo of shouldRestoreEx
        std::vector<std::string> syncEntries;  // paths of addSyncEntry
        std::set<std::string> met;             // the skip paths an entry was put with
    };

    explicit SeekDecisionScripted(Shared* shared);

    void destroyObj() override;
    int initialize(FsRestoreObjectsFactory* factory, FclRestore* session, EvEvent* event, bool syncRestore,
                   CTimeStamp* lastSyncBackupTime) override;
    int shouldRestore(const char* path, uint64_t extraId, uint64_t flags, uint64_t version) override;
    int shouldRestoreEx(const char* path, uint64_t extraId, uint64_t flags, uint64_t version,
                        uint64_t extraInfo) override;
    int getErrorCode() override;
    void getDestinationName(std::string& name) override;
    void restoreEnd() override;
    bool isEnabled() override;
    void addSyncEntry(const char* path, uint64_t flags) override;

private:
    Shared* m_shared;
    int m_lastCode = 0;
    std::string m_lastDest;
};
