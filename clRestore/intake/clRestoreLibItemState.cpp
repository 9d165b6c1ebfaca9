/*
 * Frees what an abandoned item owns and resets its switches, but leaves other fields, such as
 * previousName and m_primaryLinkDest, as they were.
 */
#include "intake/clRestoreLibItemState.h"

#include <cstdlib>

#include "objects/FsRestoreObject.h"

void FsrItemState::release(FsRestoreObject* itemObject) {
    if (m_hlRestoreObject && m_hlRestoreObject != itemObject) delete m_hlRestoreObject;
    m_hlRestoreObject = nullptr;
    m_carrierResultAtEnd = false;
    m_aclOnlyGroup = 0;
    bDelayOpenObject = false;
    // The header is malloc memory, so free, not delete; nulling the pointer keeps a second release
    // harmless.
    std::free(m_delayedOptHdr);
    m_delayedOptHdr = nullptr;
    m_delayedOptHdrLen = 0;
    m_delayedOpen = false;
    bIgnoreOptHeaders = false;
    m_exchange = false;
    m_curWrittenBytes = 0;
    m_curStoredBytes = 0;
    m_pendingLinkNames.clear();
    m_keptGroupFile.clear();
    bStubWithNoData = false;
}
