// Pipeline buffer intake: bounded payload lengths, the pre-header and the hard-link groups it
// opens and closes.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "objects/FsRestoreObject.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "FsrMessages.h"
#include "FsrRecords.h"
#include "PipelineBuffer.h"
#include "RKFileHeader.h"
#include "session/clRestoreLib.h"
#include "intake/clRestoreLibBufferLinks.h"
#include "modes/clRestoreLibCompanion.h"
#include "intake/clRestoreLibResults.h"
#include "objects/clRestorePathSafety.h"
#include "events/CLogWriterInterface.h"
#include "events/EvEvent.h"
#include "fileio/HbUtf8Calls.h"

namespace {}  // namespace

int FclRestore::bufferPayloadLength(const void* buf) const {
    uint32_t claimed = PipelineBufferPayloadLength(buf);
    // The header's word is the sender's claim; the loop knows what was received.
    if (m_lastBufferSize < 0 || claimed > static_cast<uint32_t>(m_lastBufferSize)) {
        FSR_LOG(-1, "Buffer header claims %u payload bytes, %d were received; buffer refused", claimed,
                m_lastBufferSize);
        return -1;
    }
    return static_cast<int>(claimed);
}

void FclRestore::reportObjectAllocFailure() {
    if (m_factory) m_factory->setErrCode(FSR_ERR_NO_MEMORY);
    if (m_event) m_event->MajorEvent(FSR_ERR_NO_MEMORY);
    FSR_LOG(-1, "Operator new could not alloc memory for FsRestoreObject object");
    setFailureText("Restore: Insufficient memory for process execution.");
    if (m_jobClientReady) setPendingCause(FSR_ERR_INSUFFICIENT_MEMORY);
}

void FclRestore::failItemOnFactoryError(int code, const char* step) {
    FSR_LOG(-1, "The %s of the item was refused (code 0x%x); the item failed", step, static_cast<unsigned>(code));
    if (m_factory) m_factory->setErrCode(static_cast<unsigned long>(static_cast<unsigned int>(code)));
    // The object is dropped unclosed: nothing of a refused item is applied.
    delete _ro;
    _ro = nullptr;
    m_delayedOpen = false;
    free(m_delayedOptHdr);
    m_delayedOptHdr = nullptr;
    m_delayedOptHdrLen = 0;
}

void FclRestore::closeHardLinkGroup(FsRestoreObject* ro, const char* unlinkLog) {
    auto it = realLinkPathsMap.find(previousName);
    if (it == realLinkPathsMap.end()) return;
    std::vector<_HLElementByIndex>& members = it->second;
    for (size_t i = 1; i < members.size(); ++i) {
        if (!members[i].completed)
            recordItemWithCause(members[i].name.c_str(), FSR_ERR_SKIPPED, FSR_CAUSE_LINK_NOT_DONE, ro);
    }
    bool& baseFile = HlinkBaseFileRef();
    if (baseFile && !members.empty()) {
        baseFile = false;
        FSR_LOG(4, unlinkLog, members[0].name.c_str());
        FsrRestorePathGuard::instance().dropKeptDirs();
        unlink_utf(members[0].name.c_str());
    }
    members.clear();
    realLinkPathsMap.erase(it);
}

// NOLINTNEXTLINE(readability-function-size): a long routine still to be split into steps (docs/checks.md)
void FclRestore::OnBufferPlFsPreHdr(void* buf, FSRPreHeader* pre) {
    int len = bufferPayloadLength(buf);
    unsigned char* payload = PipelineBufferPayload(buf);
    FSRPreHeader decoded;
    if (len < 0 || !DecodeFSRPreHeader(payload, static_cast<size_t>(len), &decoded)) {
        FSR_LOG(-1, "Pre-header buffer of %d bytes is too short; ignored", len);
        return;
    }
    std::string n(decoded.name);

    // A download names where its item goes; the file header takes that name.
    if (m_internal && m_internal->m_isSkiffDownload) {
        std::string target = n;
        for (char& c : target)
            if (c == '\\') c = '/';
        FSR_LOG(4, "PreHdr path [%s] normalized to [%s]", n.c_str(), target.c_str());
        m_internal->m_skiffPath = target;
        return;
    }

    if (m_internal && m_internal->IsSkiffSyncRestore()) {
        std::vector<std::string> parts;
        size_t start = 0;
        for (;;) {
            size_t bar = n.find('|', start);
            parts.push_back(n.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        const char* why = nullptr;
        if (parts.size() < 1 || parts[0].empty())
            why = "Empty GUID";
        else if (parts.size() < 2 || parts[1].empty())
            why = "Empty RealPath";
        else if (parts.size() < 3 || parts[2].empty())
            why = "Empty VTag";
        if (why) {
            FSR_LOG(-1, "Invalid preHdr recieved for Skiff Sync restore '%s'", why);
            return;
        }
        m_internal->SetSkiffSyncObjects(parts[0], parts[1], parts[2], (decoded.flags & FSR_PREHDR_LAST_FILE) != 0);
        return;
    }

    if (mapRefCopyName(n)) {
        // The rest of the intake reads the name from the record, so the mapped name replaces it.
        std::snprintf(decoded.name, FSR_PREHDR_NAME_MAX + 1, "%s", n.c_str());
    }
    FSR_LOG(2, "link name [%s]", n.c_str());
    *pre = decoded;
    const unsigned long options = m_factory ? m_factory->getOptions() : 0;
    if (options & FSR_OPT_SYNTHETIC_FULL) return;

    std::string iphotoLink;
    bool iphotoComplete = false;
    if (m_internal && m_internal->IsIphotoSmartContent(n, iphotoLink, iphotoComplete)) {
        handleIphotoPreHeader(n, iphotoLink, pre->flags, options);
        return;
    }

    if (pre->flags & FSR_PREHDR_STUB_NO_DATA) {
        g_bStubWithNoData = true;
        FSR_LOG(5, "Found a stub with no data");
        return;
    }

    FSR_LOG(3, "Received link name in preheader %s flag:0x%x", n.c_str(), pre->flags);
    if (!n.empty() && n.back() == '/') n.pop_back();
    const std::string& s = n;
    const uint32_t f = pre->flags;
    const bool first = (f & FSR_PREHDR_FIRST) != 0;
    const bool member = (f & FSR_PREHDR_HLINK_MEMBER) != 0;
    const bool takeName = (f & FSR_PREHDR_TAKE_NAME) != 0;

    if (first && (member || takeName)) {
        _RKHeaderCount = 0;
        if (takeName) previousName.clear();
        FSR_LOG(5, "Found a stub with data");
        if (s == previousName) {
            FSR_LOG(2, "+++11+++HLDEBUG RBI CHECK FOR ERROR");
            return;
        }
        realLinkPathsMap[s].push_back(_HLElementByIndex(s, 0, 0, true, takeName));
        if (!previousName.empty()) closeHardLinkGroup(_ro, "Unlinking %s ");
        previousName = s;
        return;
    }
    if (!member && !takeName) return;

    if (member && !first && !takeName) {
        auto it = realLinkPathsMap.find(previousName);
        if (previousName.empty() || it == realLinkPathsMap.end() || it->second.empty()) {
            FSR_LOG(2, "+++22+++HLDEBUG RBI CHECK FOR ERROR");
            return;
        }
        std::string src = s;
        std::string t;
        try {
            t = HLTranslatePathNameUsingRestoreObjFacotry(src, &getSavedHeader(), m_factory, m_event);
        } catch (const ClExceptError& e) {
            if (m_factory) m_factory->setErrCode(e.getErrCode());
            HandleRestoreFileUpdate(s.c_str(), e.getErrCode(), _ro, std::string());
            return;
        }
        if (t.empty()) {
            FSR_LOG(2, "+++22+++mapping information tell to not restore this file");
            return;
        }
        std::vector<_HLElementByIndex>& group = it->second;
        bool ow = IfHLToBeOverWritten(t, group[0].archMtime, m_factory, m_event, dummyHlinkVar, false);
        group.push_back(_HLElementByIndex(t, 0, 0, ow, false));
        bIgnoreOptHeaders = true;
        for (size_t i = 1; i < group.size(); ++i) {
            _HLElementByIndex& e = group[i];
            if (e.completed) continue;
            e.completed = 1;
            if (m_factory && m_factory->getValidateOnlyOption()) {
                HandleRestoreFileUpdate(e.name.c_str(), static_cast<int>(m_factory->getErrCode()), _ro, std::string());
            } else if (e.overwrite) {
                std::string existing = group[0].name;
                bool made = CreateHLDirTree(existing, e.name, group[0].archMtime, m_factory, m_event);
                int code = made ? (m_factory ? static_cast<int>(m_factory->getErrCode()) : 0) : FSR_ERR_CREATE;
                HandleRestoreFileUpdate(e.name.c_str(), code, _ro, std::string());
            } else {
                recordItemWithCause(e.name.c_str(), FSR_ERR_SKIPPED, FSR_CAUSE_LINK_NOT_NEWER, _ro);
            }
        }
        return;
    }

    if (takeName && !first) {
        FSR_LOG(3, "A copy '%s' of stub '%s' receieved", s.c_str(), previousName.c_str());
        std::string stubDest, copyDest;
        int rc =
            m_internal ? m_internal->TranslatePath(m_factory, previousName, false, stubDest) : FSR_ERR_NO_DESTINATION;
        if (rc != 0) {
            FSR_LOG(2, "Failed to translate %s to a destination path, reason_code=%d", previousName.c_str(), rc);
            HandleRestoreFileUpdate(s.c_str(), rc, nullptr, " DATA");
            return;
        }
        rc = m_internal->TranslatePath(m_factory, s, false, copyDest);
        if (rc != 0) {
            FSR_LOG(2, "Failed to translate %s to destination path, reason_code=%d", s.c_str(), rc);
            HandleRestoreFileUpdate(s.c_str(), rc, nullptr, " DATA");
            return;
        }
        int code = 0;
        struct stat a, b;
        if (FsrLstat(stubDest, &a) == 0 && FsrLstat(copyDest, &b) == 0 && a.st_dev == b.st_dev &&
            a.st_ino == b.st_ino) {
            FSR_LOG(2, "Stub copy [%s][%lu:%lu] already exists on disk, and appears to be linked to [%s][%lu:%lu]",
                    copyDest.c_str(), static_cast<unsigned long>(b.st_dev), static_cast<unsigned long>(b.st_ino),
                    stubDest.c_str(), static_cast<unsigned long>(a.st_dev), static_cast<unsigned long>(a.st_ino));
        } else if (int err = FsrCopyFile(stubDest, copyDest)) {
            // Both names are resolved beneath the destination and never through a link this job
            // made; a copy that did not happen is the item's failure.
            FSR_LOG(-1, "HBCopyFile(%s, %s) failed, error='%s'", stubDest.c_str(), copyDest.c_str(), strerror(err));
            code = FSR_ERR_CREATE;
        }
        HandleRestoreFileUpdate(copyDest.c_str(), code, nullptr, " DATA");
    }
}

// Hook for session subclasses after a pre-header was decoded; nothing to do here.
void FclRestore::ProcessPlFsPreHdr(FSRPreHeader*, RKFileHeader*) {}
