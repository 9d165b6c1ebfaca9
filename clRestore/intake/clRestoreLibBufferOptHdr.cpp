// Optional headers (ACLs and attributes) and the index header that completes a delayed open.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FsrMessageIds.h"
#include "objects/FsRestoreObject.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "FsrRecords.h"
#include "PipelineBuffer.h"
#include "RKFileHeader.h"
#include "session/clRestoreLib.h"
#include "intake/clRestoreLibItemFailures.h"
#include "modes/clRestoreLibCompanion.h"
#include "modes/clRestoreLibContainer.h"
#include "objects/clRestorePathSafety.h"
#include "objects/clRestoreUnixObject.h"
#include "events/CLogWriterInterface.h"
#include "meta/ExtentNameConverter.h"
#include "meta/IndexMetaDataHelper.h"
#include "util/FXPath.h"
#include "util/FXString.h"

// Made on the spot for one call and holds only the session reference; what it keeps lives in
// s.m_item.
struct FclRestore::OptHeaderSteps {
    FclRestore& s;

    // Keeps an optional header until the object it belongs to is open.
    void saveOptHeader(void* buf, int size);
};

// Keeps one header at a time: a newer one replaces the older. The item owns the copy, which
// OnBufferPlFsIndexHdr frees once it has been written to the opened object.
void FclRestore::OptHeaderSteps::saveOptHeader(void* buf, int size) {
    // Pointer and length are cleared before the new allocation, so that a size of 0 or a failed
    // malloc leaves no freed pointer and no old length behind.
    free(s.m_item.m_delayedOptHdr);
    s.m_item.m_delayedOptHdr = nullptr;
    s.m_item.m_delayedOptHdrLen = 0;
    void* copy = size > 0 ? malloc(static_cast<size_t>(size)) : nullptr;
    if (copy) {
        memcpy(copy, PipelineBufferPayload(buf), static_cast<size_t>(size));
        s.m_item.m_delayedOptHdr = copy;
        s.m_item.m_delayedOptHdrLen = size;
    }
}

void FclRestore::OnBufferPlFsOptHdr(void* buf, int size) {
    // A negative size would turn into a huge one when cast to size_t for the copy; as 0 it only
    // makes saveOptHeader forget the earlier header.
    if (size < 0) size = 0;
    // An object whose open is delayed is opened by the index header, which brings its real path,
    // so its optional header has to wait until then.
    if (m_item.m_delayedOpen || (m_internal && m_internal->IsContentIndexingRestore())) {
        OptHeaderSteps{*this}.saveOptHeader(buf, size);
        return;
    }
    if (m_item.bDelayOpenObject) {
        // A hard-link carrier: its ACLs and attributes go to the carrier's object, and so to every
        // name of the file; before that object exists they wait for it.
        if (m_item.m_hlRestoreObject) {
            // Any code other than these two means that the item already has another outcome, and
            // its header is dropped. Without a factory the carrier counts as having no error.
            const unsigned long code = m_factory ? m_factory->getErrCode() : 0;
            if (code == 0 || code == FSR_CODE_NOT_RECORDED)
                m_item.m_hlRestoreObject->writeOptHeader(PipelineBufferPayload(buf), size);
        } else {
            OptHeaderSteps{*this}.saveOptHeader(buf, size);
        }
        return;
    }
    if (!_ro || !m_factory) return;
    const unsigned long code = m_factory->getErrCode();
    if (code != 0 && code != FSR_CODE_NOT_RECORDED) return;
    // False means that the ACL rules the file out or that its open failed. With the feature
    // configured, this call is also what opens the object, ahead of the write below.
    if (m_internal && !m_internal->ProcessDisableACLPassthroughFeature(_ro, PipelineBufferPayload(buf), size)) {
        // The full-disk handling works on the current item, so it must run before that item's
        // object is deleted.
        if (m_factory->getErrCode() == FCL_ERR_DISK_FULL) processDiskFullError();
        deleteItemObject(_ro);
        return;
    }
    _ro->writeOptHeader(PipelineBufferPayload(buf), size);
}

// Reads the item's index metadata and acts on it in order: the path first, then the delayed open
// with the saved optional header, then container extents, and the Hadoop owner last, on the final
// path.
void FclRestore::OnBufferPlFsIndexHdr(void* buf, int size) {
    if (!_ro || !m_internal) return;
    ParseBufferParams params;
    IdxMetadata::IdxMetaData meta;
    int rc = m_internal->CollateIdxMetadataIfRequired(buf, size, params, meta);
    // Nothing below runs, not even a delayed open: m_delayedOpen stays set.
    if (rc != 0) return;

    RKFileHeader& saved = m_item.m_savedHeader;
    if (m_internal->IsContentIndexingRestore()) {
        std::string ciPath;
        if (meta.find(IDXMETA_CI_PATH, ciPath)) {
            std::string dest = m_factory && m_factory->getDestDir() ? m_factory->getDestDir() : "";
            // The name is tested before it is joined to the destination, so a refused one never
            // reaches the object.
            if (FsrNameIsUnsafe(ciPath)) {
                FSR_LOG(-1, "Content-indexing path [%s] leaves the destination; item refused", ciPath.c_str());
                if (m_factory) m_factory->setErrCode(FSR_ERR_BAD_PATH);
                deleteItemObject(_ro);
                return;
            }
            FXPath::Append(dest, ciPath);
            try {
                _ro->resetFilePath(dest, &saved, static_cast<int>(m_item.m_savedCreationVersion));
            } catch (const ClExceptError& e) {
                ItemFailures{*this}.failItemOnFactoryError(e, "content-indexing path");
                return;
            }
        }
    } else if (m_item.m_delayedOpen && meta.hasRealPath()) {
        std::string real = meta.realPath();
        mapRefCopyName(real);
        try {
            // The path must be set before openObject below. A refusal by exception fails the item
            // and returns with nothing opened.
            _ro->resetFilePath(real, &saved, static_cast<int>(m_item.m_savedCreationVersion));
        } catch (const ClExceptError& e) {
            ItemFailures{*this}.failItemOnFactoryError(e, "real path");
            // Its line names the item, not the ancestor its header held.
            m_item.m_failedOpenPath = real;
            return;
        }
        m_internal->setEBLongRealPath(real);
        auto* unixObject = dynamic_cast<FsRestoreUnixObject*>(_ro);
        // An extent is written into its container: its own name is split into container name and
        // extent number, and both are set before the open so that the open works with them.
        if ((saved.h_flags & RKF_EXTENT) && unixObject) {
            std::string container;
            uint64_t extentId = 0;
            if (ExtentNameConverter::GetFileNameAndExtentNumber(_ro->getTranslatedPathname(), container, extentId)) {
                // Trimmed as the container table trims its keys, so the object's container name is
                // the name the bookkeeping knows.
                FXString::TrimRight(container, "/");
                unixObject->setTranslatedPathForExtentRestore(container);
                unixObject->setExtentId(extentId);
            }
        }
        if (!_ro->openObject()) {
            FSR_LOG(1, "openObject() failed for '%s'", _ro->getTranslatedPathname().c_str());
            // The object may be gone after this, which is why _ro is tested again before the
            // container step.
            deleteItemObject(_ro);
        } else if (m_factory && m_factory->getErrCode() == 0) {
            // The header kept by saveOptHeader is applied now that the object is open, then freed
            // and cleared so that it cannot be written a second time.
            if (m_item.m_delayedOptHdr && m_item.m_delayedOptHdrLen > 0) {
                _ro->writeOptHeader(m_item.m_delayedOptHdr, m_item.m_delayedOptHdrLen);
                free(m_item.m_delayedOptHdr);
                m_item.m_delayedOptHdr = nullptr;
                m_item.m_delayedOptHdrLen = 0;
            } else {
                FSR_LOG(1, "No saved info found for OptHeader.");
            }
        }
        // Cleared after a failed open as well as a good one: the delayed open is tried once.
        m_item.m_delayedOpen = false;
    }

    if (_ro && (saved.h_flags & RKF_CONTAINER_FILE)) {
        auto* unixObject = dynamic_cast<FsRestoreUnixObject*>(_ro);
        bool found = false;
        uint64_t extents = 0;
        // All entries are read, as count and size come separately and in no fixed order; a
        // repeated entry overrides the earlier one. A value that is not a number reads as 0.
        for (const IndexMetaDataStruct& e : meta.entries) {
            if (e.id == IDXMETA_EXTENT_COUNT) {
                extents = strtoull(e.value.c_str(), nullptr, 10);
                found = true;
            } else if (e.id == IDXMETA_EXTENT_SIZE) {
                uint64_t extentSize = strtoull(e.value.c_str(), nullptr, 10);
                if (unixObject) unixObject->setExtentSize(extentSize);
                found = true;
            }
        }
        if (found) {
            if (unixObject) unixObject->setNumExtents(extents);
            // Either entry is enough to set this, even where the object is not a Unix one and
            // takes no extent values.
            m_internal->SetContainerFileLastExtent(true);
        }
    }

    if (IsHadoopRestore() && meta.hasOwner()) {
        std::string owner, group;
        meta.find(IDXMETA_OWNER, owner);
        meta.find(IDXMETA_GROUP, group);
        auto* unixObject = dynamic_cast<FsRestoreUnixObject*>(_ro);
        // dynamic_cast gives null for a null _ro as well as for another object type, and the owner
        // is then left alone.
        if (unixObject) {
            std::string path = unixObject->getTranslatedPathname();
            FSR_LOG(9, "Chown(%s, %s, %s)", path.c_str(), owner.c_str(), group.c_str());
            // A failed change of owner is only logged; the item's error code is not set here.
            if (unixObject->ChownFile(path, owner, group) < 0)
                FSR_LOG(-1, "chwon(%s, %s, %s) failed, error='%s'", path.c_str(), owner.c_str(), group.c_str(),
                        strerror(errno));
        }
    }
}

// True lets the caller write the optional header, and is the answer at once when the feature is
// not configured. On false the caller deletes the item's object.
bool FclRestoreUNIX::ProcessDisableACLPassthroughFeature(FsRestoreObject* obj, void* acl, int len) {
    if (!IsDisableACLPassthroughFeatureConfigured() || !obj) return true;
    if (auto* unixObject = dynamic_cast<FsRestoreUnixObject*>(obj)) {
        // The ACL is judged before the open, so a file it rules out is not opened here. Objects of
        // other types skip this test but are still opened below.
        if (!unixObject->ShouldRestoreFileBasedOnACL(acl, len)) return false;
    }
    if (!obj->openObject()) {
        FSR_LOG(1, "openObject() failed for '%s'", obj->getTranslatedPathname().c_str());
        return false;
    }
    return true;
}
