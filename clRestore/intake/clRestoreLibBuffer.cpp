// Pipeline buffer intake: bounded payload lengths, the pre-header and the hard-link groups it
// opens and closes, and the iPhoto smart-content links it names.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CTqError.h"
#include "FsrFd.h"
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
#include "objects/FsrObjectJob.h"
#include "objects/clRestorePathSafety.h"
#include "objects/clRestorePathSafetyReplace.h"
#include "events/CLogWriterInterface.h"
#include "events/EvEvent.h"
#include "fileio/HbUtf8Calls.h"
#include "hsm/RKHSMLowLevel.h"
#include "util/FXString.h"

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

void FclRestore::closeHardLinkGroup(FsRestoreObject* ro, const char* unlinkLog) {
    auto it = realLinkPathsMap.find(m_item.previousName);
    if (it == realLinkPathsMap.end()) return;
    std::vector<_HLElementByIndex>& members = it->second;
    for (size_t i = 1; i < members.size(); ++i) {
        if (!members[i].completed)
            FsrRecordItemWithCause(*this, members[i].name.c_str(), FSR_ERR_SKIPPED, FSR_CAUSE_LINK_NOT_DONE, ro);
    }
    bool& baseFile = HlinkBaseFileRef();
    if (baseFile && !members.empty()) {
        baseFile = false;
        FSR_LOG(4, unlinkLog, members[0].name.c_str());
        removeHlinkBaseFile(members[0].name);
    }
    members.clear();
    realLinkPathsMap.erase(it);
}

// The steps of OnBufferPlFsPreHdr.
struct FclRestore::PreHeaderSteps {
    FclRestore& s;

    // A download names where its item goes; the file header takes that name.
    void keepDownloadTarget(const std::string& name);
    // A sync restore's pre-header names the item's GUID, real path and version tag.
    void keepSkiffSyncObjects(const std::string& name, uint32_t flags);
    // The first name of a hard-link group (or of a stub whose copies follow) opens the group and
    // closes the one before.
    void openLinkGroup(const std::string& name, bool takeName);
    // A later member of the open group: linked to the group's first name.
    void linkGroupMember(const std::string& name);
    // The group's first name holds its archived file whole, though this job did not put it there.
    bool firstHeldWhole(const _HLElementByIndex& first) const;
    // A copy of the group's stub: copied from the stub's destination.
    void copyStub(const std::string& name);
    // The stub at path (st: its lstat) is the archived one whole.
    bool stubHeldWhole(const _HLElementByIndex& first, const std::string& path, const struct stat& st) const;
    // A name the record cannot hold: its item fails with the bad-path code and nothing is made
    // under a cut name.
    void refuseName(const std::string& name, const FSRPreHeader& decoded, FSRPreHeader* pre, unsigned long options);
    // Pre-header of an iPhoto smart-content link: remembers the link or copies the previous image.
    void handleIphotoPreHeader(const std::string& name, const std::string& linkName, uint32_t flags,
                               unsigned long options);
};

void FclRestore::OnBufferPlFsPreHdr(void* buf, FSRPreHeader* pre) {
    PreHeaderSteps steps{*this};
    // 1. The record, decoded within the bytes received.
    int len = bufferPayloadLength(buf);
    unsigned char* payload = PipelineBufferPayload(buf);
    FSRPreHeader decoded;
    if (len < 0 || !DecodeFSRPreHeader(payload, static_cast<size_t>(len), &decoded)) {
        FSR_LOG(-1, "Pre-header buffer of %d bytes is too short; ignored", len);
        return;
    }
    std::string n(decoded.name);
    const unsigned long options = m_factory ? m_factory->getOptions() : 0;
    if (decoded.flags & FSR_PREHDR_NAME_REFUSED) {
        steps.refuseName(
            std::string(reinterpret_cast<const char*>(payload) + FSR_PREHDR_NAME_OFFSET, FSR_PREHDR_NAME_MAX), decoded,
            pre, options);
        return;
    }

    // 2. A download's target, or a sync restore's objects.
    if (m_internal && m_internal->m_isSkiffDownload) {
        steps.keepDownloadTarget(n);
        return;
    }
    if (m_internal && m_internal->IsSkiffSyncRestore()) {
        steps.keepSkiffSyncObjects(n, decoded.flags);
        return;
    }

    // 3. A reference copy's name; the rest of the intake reads the name from the record, so the
    // mapped name replaces it, whole or not at all.
    if (mapRefCopyName(n)) {
        if (n.size() > FSR_PREHDR_NAME_MAX) {
            steps.refuseName(n, decoded, pre, options);
            return;
        }
        std::memset(decoded.name, 0, sizeof(decoded.name));
        std::memcpy(decoded.name, n.data(), n.size());
    }
    FSR_LOG(2, "link name [%s]", n.c_str());
    *pre = decoded;
    if (options & FSR_OPT_SYNTHETIC_FULL) return;

    // 4. iPhoto smart content.
    std::string iphotoLink;
    bool iphotoComplete = false;
    if (m_internal && m_internal->IsIphotoSmartContent(n, iphotoLink, iphotoComplete)) {
        steps.handleIphotoPreHeader(n, iphotoLink, pre->flags, options);
        return;
    }

    // 5. A stub without data.
    if (pre->flags & FSR_PREHDR_STUB_NO_DATA) {
        m_item.bStubWithNoData = true;
        FSR_LOG(5, "Found a stub with no data");
        return;
    }

    // 6. Hard-link groups and stub copies.
    FSR_LOG(3, "Received link name in preheader %s flag:0x%x", n.c_str(), pre->flags);
    if (!n.empty() && n.back() == '/') n.pop_back();
    const uint32_t f = pre->flags;
    const bool first = (f & FSR_PREHDR_FIRST) != 0;
    const bool member = (f & FSR_PREHDR_HLINK_MEMBER) != 0;
    const bool takeName = (f & FSR_PREHDR_TAKE_NAME) != 0;
    if (first && (member || takeName)) {
        steps.openLinkGroup(n, takeName);
        return;
    }
    if (!member && !takeName) return;
    if (member && !first && !takeName) {
        steps.linkGroupMember(n);
        return;
    }
    if (takeName && !first) steps.copyStub(n);
}

void FclRestore::PreHeaderSteps::refuseName(const std::string& name, const FSRPreHeader& decoded, FSRPreHeader* pre,
                                            unsigned long options) {
    FSR_LOG(-1, "Pre-header name [%.64s...] is longer than %zu bytes; the item is refused", name.c_str(),
            FSR_PREHDR_NAME_MAX);
    const uint32_t f = decoded.flags & ~FSR_PREHDR_NAME_REFUSED;
    const bool first = (f & FSR_PREHDR_FIRST) != 0;
    const bool member = (f & FSR_PREHDR_HLINK_MEMBER) != 0;
    const bool takeName = (f & FSR_PREHDR_TAKE_NAME) != 0;
    const bool skiff = s.m_internal && (s.m_internal->m_isSkiffDownload || s.m_internal->IsSkiffSyncRestore());
    const bool rulesRun = !(options & FSR_OPT_SYNTHETIC_FULL) && !skiff;
    pre->clear();
    if (!first && (member || takeName)) {
        // A further group member or stub copy is an item of its own and has no file header: it
        // fails here; the next file header is another item's.
        pre->flags = f;
        pre->version = decoded.version;
        if (!rulesRun) return;
        if (s.m_factory) s.m_factory->setErrCode(FSR_ERR_BAD_PATH);
        s.HandleRestoreFileUpdate(name.c_str(), FSR_ERR_BAD_PATH, member ? s._ro : nullptr,
                                  member ? std::string() : std::string(" DATA"));
        return;
    }
    // The file header that follows fails. A group it would have started does not open; the group
    // before ends as a new group start ends it, so no later member joins the wrong group.
    pre->flags = f | FSR_PREHDR_NAME_REFUSED;
    pre->version = decoded.version;
    if (!rulesRun || !first) return;
    s.m_item._RKHeaderCount = 0;
    if (!takeName && !s.m_item.previousName.empty()) s.closeHardLinkGroup(s._ro, "Unlinking %s ");
    s.m_item.previousName.clear();
}

void FclRestore::PreHeaderSteps::keepDownloadTarget(const std::string& name) {
    std::string target = name;
    for (char& c : target)
        if (c == '\\') c = '/';
    FSR_LOG(4, "PreHdr path [%s] normalized to [%s]", name.c_str(), target.c_str());
    s.m_internal->m_skiffPath = target;
}

void FclRestore::PreHeaderSteps::keepSkiffSyncObjects(const std::string& name, uint32_t flags) {
    std::vector<std::string> parts;
    FXString::Split(name, "|", parts);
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
    s.m_internal->SetSkiffSyncObjects(parts[0], parts[1], parts[2], (flags & FSR_PREHDR_LAST_FILE) != 0);
}

void FclRestore::PreHeaderSteps::openLinkGroup(const std::string& name, bool takeName) {
    s.m_item._RKHeaderCount = 0;
    if (takeName) s.m_item.previousName.clear();
    FSR_LOG(5, "Found a stub with data");
    if (name == s.m_item.previousName) {
        FSR_LOG(2, "+++11+++HLDEBUG RBI CHECK FOR ERROR");
        return;
    }
    _HLElementByIndex first(name, 0, 0, true, takeName);
    // A group's length is known once its first member's header names its destination.
    if (!takeName) first.archSize = kHLSizeUnknown;
    s.realLinkPathsMap[name].push_back(first);
    if (!s.m_item.previousName.empty()) s.closeHardLinkGroup(s._ro, "Unlinking %s ");
    s.m_item.previousName = name;
}

void FclRestore::PreHeaderSteps::linkGroupMember(const std::string& name) {
    auto it = s.realLinkPathsMap.find(s.m_item.previousName);
    if (s.m_item.previousName.empty() || it == s.realLinkPathsMap.end() || it->second.empty()) {
        FSR_LOG(2, "+++22+++HLDEBUG RBI CHECK FOR ERROR");
        return;
    }
    std::string src = name;
    std::string t;
    try {
        t = HLTranslatePathNameUsingRestoreObjFacotry(src, &s.m_item.m_savedHeader, s.m_factory, s.m_event);
    } catch (const ClExceptError& e) {
        if (s.m_factory) s.m_factory->setErrCode(e.getErrCode());
        // Named where it would have gone, where that is known.
        s.HandleRestoreFileUpdate((e.destination().empty() ? name : e.destination()).c_str(), e.getErrCode(), s._ro,
                                  std::string());
        return;
    }
    if (t.empty()) {
        FSR_LOG(2, "+++22+++mapping information tell to not restore this file");
        return;
    }
    std::vector<_HLElementByIndex>& group = it->second;
    // What a job killed while placing this name left at its temporary name, whether or not this
    // job links it (a rerun that keeps the group too).
    HLSettleLeftAt(t, group[0].name, s.m_factory);
    bool ow =
        IfHLToBeOverWritten(t, group[0].archMtime, s.m_factory, s.m_event, dummyHlinkVar, false, group[0].archSize);
    group.push_back(_HLElementByIndex(t, 0, 0, ow, false));
    s.m_item.bIgnoreOptHeaders = true;
    for (size_t i = 1; i < group.size(); ++i) {
        _HLElementByIndex& e = group[i];
        if (e.completed) continue;
        e.completed = 1;
        if (s.m_factory && s.m_factory->getValidateOnlyOption()) {
            s.HandleRestoreFileUpdate(e.name.c_str(), static_cast<int>(s.m_factory->getErrCode()), s._ro,
                                      std::string());
        } else if (!e.overwrite) {
            LinkSteps{s}.recordKeptName(e.name, s._ro);
        } else if (!group[0].contentInPlace && !firstHeldWhole(group[0])) {
            // The first name holds what the job did not put there (kept by the policy, or its item
            // failed): a link to it would give this name someone else's file.
            FsrRecordItemWithCause(s, e.name.c_str(), FSR_ERR_SKIPPED, FSR_CAUSE_LINK_NOT_DONE, s._ro);
        } else {
            std::string existing = group[0].name;
            bool made =
                CreateHLDirTree(existing, e.name, group[0].archMtime, s.m_factory, s.m_event, group[0].archSize);
            int code = made ? (s.m_factory ? static_cast<int>(s.m_factory->getErrCode()) : 0) : FSR_ERR_CREATE;
            s.HandleRestoreFileUpdate(e.name.c_str(), code, s._ro, std::string());
        }
    }
}

bool FclRestore::PreHeaderSteps::firstHeldWhole(const _HLElementByIndex& first) const {
    // An earlier run restored the group's file at its first name, and this job kept it there (not
    // older): a further name that run could not make (its link failed) is linked to it now, or
    // the group would stay short of that name for good.
    struct stat st;
    if (first.archSize == kHLSizeUnknown || FsrLstat(first.name, &st) != 0 ||
        !HLHoldsArchivedFile(st, first.archMtime, first.archSize))
        return false;
    FSR_LOG(2, "[%s] holds the group's file whole: its further names are linked to it", first.name.c_str());
    return true;
}

bool FclRestore::PreHeaderSteps::stubHeldWhole(const _HLElementByIndex& first, const std::string& path,
                                               const struct stat& st) const {
    // An earlier run's stub (this job skipped it as not older, or its item failed and left the
    // name as it was): the archived one when of its kind, length and time, and a stub or not as
    // this job would have made it.
    if (!S_ISREG(st.st_mode) || !S_ISREG(static_cast<mode_t>(first.archMode)) ||
        static_cast<uint64_t>(st.st_size) != first.archSize || static_cast<uint64_t>(st.st_mtime) != first.archMtime)
        return false;
    const bool wantStub = first.archStub && s.m_useHsmCtx;
    const bool isStub = s.m_destStubObject && s.m_destStubObject->isStub(path.c_str()) == 1;
    if (isStub != wantStub) return false;
    FSR_LOG(2, "Stub [%s] is the archived one whole: its copies are made from it", path.c_str());
    return true;
}

void FclRestore::PreHeaderSteps::copyStub(const std::string& name) {
    const std::string& stub = s.m_item.previousName;
    FSR_LOG(3, "A copy '%s' of stub '%s' receieved", name.c_str(), stub.c_str());
    std::string stubDest, copyDest;
    int rc = s.m_internal ? s.m_internal->TranslatePath(s.m_factory, stub, false, stubDest) : FSR_ERR_NO_DESTINATION;
    if (rc != 0) {
        FSR_LOG(2, "Failed to translate %s to a destination path, reason_code=%d", stub.c_str(), rc);
        s.HandleRestoreFileUpdate(name.c_str(), rc, nullptr, " DATA");
        return;
    }
    rc = s.m_internal->TranslatePath(s.m_factory, name, false, copyDest);
    // A name the engine makes for itself beside an item is no copy's either: a later item would
    // take the copy for a killed job's leftover.
    if (const std::string own = rc == 0 ? FsrEngineNameIn(copyDest) : std::string(); !own.empty()) {
        FSR_LOG(-1, "Destination [%s] of [%s] uses [%s], a name the restore makes for its own work: skipped",
                copyDest.c_str(), name.c_str(), own.c_str());
        rc = FSR_ERR_ENGINE_NAME;
    }
    if (rc != 0) {
        FSR_LOG(2, "Failed to translate %s to destination path, reason_code=%d", name.c_str(), rc);
        // Named where it would have gone, as every other line names its item, where that is known.
        s.HandleRestoreFileUpdate((rc == FSR_ERR_ENGINE_NAME ? copyDest : name).c_str(), rc, nullptr, " DATA");
        return;
    }
    // The copy's name is settled as a further name of a hard-link group is: the policy of that
    // name decides, and only the stub this job put in place, or the archived one found whole at its
    // name, is copied.
    auto group = s.realLinkPathsMap.find(stub);
    const _HLElementByIndex* first =
        group != s.realLinkPathsMap.end() && !group->second.empty() ? &group->second[0] : nullptr;
    // What a job killed while it made this copy left at the staged name made from the copy's name
    // goes, or is named on the copy's line, whether or not this job makes the copy (an ACL-only
    // job removes nothing).
    if (!(s.m_factory && (s.m_factory->getOptions() & FSR_OPT_ACL_ONLY))) {
        std::string leaf;
        FsrFd dir(FsrOpenParentDir(copyDest, leaf, false, 0700));
        (void)FsrSettleLeftover(dynamic_cast<FsrObjectJob*>(s.m_factory), dir.fd, copyDest, copyDest);
    }
    if (!IfHLToBeOverWritten(copyDest, first ? first->archMtime : 0, s.m_factory, s.m_event, dummyHlinkVar, false)) {
        int kept = 0;
        uint32_t cause = FSR_CAUSE_NONE;
        HLKeptNameResult(copyDest, s.m_factory, kept, cause);
        // Not a link: a name kept because it is not older says so as any other item's does.
        if (cause == FSR_CAUSE_LINK_NOT_NEWER) {
            kept = FSR_ERR_NOT_NEWER;
            cause = FSR_CAUSE_NONE;
        }
        FsrRecordItemWithCause(s, copyDest.c_str(), kept, cause, nullptr, std::string(), " DATA");
        return;
    }
    struct stat a, b;
    const bool atName = first && FsrLstat(stubDest, &a) == 0;
    const bool placed = atName && first->contentInPlace && static_cast<uint64_t>(a.st_dev) == first->placedDev &&
                        static_cast<uint64_t>(a.st_ino) == first->placedIno;
    if (!placed && !(atName && stubHeldWhole(*first, stubDest, a))) {
        FSR_LOG(2, "Stub [%s] was not put in place by this job nor found whole; its copy [%s] is not made",
                stubDest.c_str(), copyDest.c_str());
        FsrRecordItemWithCause(s, copyDest.c_str(), FSR_ERR_SKIPPED, FSR_CAUSE_STUB_NOT_PLACED, nullptr, std::string(),
                               " DATA");
        return;
    }
    int code = 0;
    uint32_t cause = FSR_CAUSE_NONE;
    std::string olderLeft;
    if (FsrLstat(copyDest, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
        FSR_LOG(2, "Stub copy [%s][%lu:%lu] already exists on disk, and appears to be linked to [%s][%lu:%lu]",
                copyDest.c_str(), static_cast<unsigned long>(b.st_dev), static_cast<unsigned long>(b.st_ino),
                stubDest.c_str(), static_cast<unsigned long>(a.st_dev), static_cast<unsigned long>(a.st_ino));
    } else if (int err = FsrCopyFile(stubDest, copyDest, &olderLeft)) {
        // Both names are resolved beneath the destination and never through a link this job made;
        // the copy is written apart and takes its name whole. One that did not happen is the
        // item's failure.
        FSR_LOG(-1, "HBCopyFile(%s, %s) failed, error='%s'", stubDest.c_str(), copyDest.c_str(), strerror(err));
        code = FSR_ERR_CREATE;
        cause = FsrCauseOfErrno(err);
    }
    if (!olderLeft.empty())
        FsrNameKeptLeftover(dynamic_cast<FsrObjectJob*>(s.m_factory), copyDest, olderLeft,
                            "The older file that stood at its name", "it could not be removed");
    FsrRecordItemWithCause(s, copyDest.c_str(), code, cause, nullptr, std::string(), " DATA");
}

// Hook for session subclasses after a pre-header was decoded; nothing to do here.
void FclRestore::ProcessPlFsPreHdr(FSRPreHeader*, RKFileHeader*) {}

void FclRestore::PreHeaderSteps::handleIphotoPreHeader(const std::string& name, const std::string& realPath,
                                                       uint32_t flags, unsigned long options) {
    FSR_LOG(7, "Iphoto preHeader %s, modified linkname %s", name.c_str(), realPath.c_str());
    // The link name is kept relative to the destination: without the separator that the
    // smart-content path puts in front of its first component.
    const std::string linkName = realPath.empty() || realPath[0] != '/' ? realPath : realPath.substr(1);
    if (!(options & FSR_OPT_DEST_GIVEN)) {
        FSR_LOG(7, "Ignore Iphoto PreHeader for inplace restore");
        return;
    }
    if (flags & FSR_PREHDR_FIRST) {
        s.m_internal->m_isIphotoFileRestore = true;
        s.m_internal->m_iphotoLinkPath = linkName;
        return;
    }
    s.m_internal->m_iphotoPreviousLinkPath = s.m_internal->m_iphotoLinkPath;
    s.m_internal->m_iphotoLinkPath = linkName;
    std::string dest;
    int code = 0;
    CTqError err = s.TranslateIphotoPath(dest, name, s.getDestPath());
    if (err.IsError()) {
        FSR_LOG(0, "TranslateIphotoPath failed %s", err.AsString().c_str());
        dest.clear();
        code = -1;
    } else if (const std::string own = FsrEngineNameIn(dest); !own.empty()) {
        // A name the engine makes for itself beside an item is no photo's either: a later item
        // would take the copy for a killed job's leftover.
        FSR_LOG(-1, "Destination [%s] of [%s] uses [%s], a name the restore makes for its own work: skipped",
                dest.c_str(), name.c_str(), own.c_str());
        code = FSR_ERR_ENGINE_NAME;
    } else {
        // Both ends go through the path-safety layer, as stub copies do: the folders are walked
        // beneath the destination (never through a link this job restored), the copy's own name is
        // replaced rather than followed, and only a regular file is copied.
        std::string leaf;
        const int dir = FsrOpenParentDir(dest, leaf, true, 0755);
        if (dir < 0) {
            FSR_LOG(-1, "Create directory failed %s, error %s", dest.c_str(), strerror(errno));
            code = FSR_ERR_CREATE;
        } else {
            auto* job = dynamic_cast<FsrObjectJob*>(s.m_factory);
            (void)FsrSettleLeftover(job, dir, dest, dest);
            ::close(dir);
            const std::string& image = s.m_internal->m_iphotoPreviousImagePath;
            FSR_LOG(3, "Copy file %s, %s", image.c_str(), dest.c_str());
            std::string olderLeft;
            if (const int failed = FsrCopyFile(image, dest, &olderLeft)) {
                FSR_LOG(-1, "HBCopyFile(%s, %s) failed, error='%s'", image.c_str(), dest.c_str(), strerror(failed));
                code = FSR_ERR_CREATE;
            }
            if (!olderLeft.empty())
                FsrNameKeptLeftover(job, dest, olderLeft, "The older file that stood at its name",
                                    "it could not be removed");
        }
    }
    s.m_internal->m_isIphotoFileRestore = false;
    s.HandleRestoreFileUpdate(dest.c_str(), code, nullptr, " DATA");
}
