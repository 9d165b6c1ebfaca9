// Solr index restore set-up: the index database object through which the factory places index files.
#include <new>
#include <string>

#include "modes/clRestoreLibCompanion.h"
#include "FsrJobOptions.h"

#include "CTqError.h"
#include "apps/SolrIndexApi.h"
#include "events/CLogWriterInterface.h"
#include "results/StoreResults.h"
#include "util/FXErrorUtil.h"

namespace {
#define FSR_HERE FXCodeLocation(__FILE__, __PRETTY_FUNCTION__, __LINE__)
}  // namespace

// Makes at most one database object: a cloud one when IsSolrCloudRestore says so, otherwise a
// plain index one for IsSolrDBRestore. Any other job gets success and no object, so success alone
// does not mean that a database is there.
CTqError FclRestore::InitializeSolrRestore() {
    if (!m_internal) return CTqError::Success();
    // A repeated call keeps the object that is already set.
    if (m_internal->m_solrIndexDB) return CTqError::Success();
    const std::string destMachine = m_initData && m_initData->destClientName ? m_initData->destClientName : "";
    if (IsSolrCloudRestore()) {
        const unsigned long long clientId = GetSolrCloudClientID();
        FSR_LOG(1, "Solr DB clientID = [%lu]", static_cast<unsigned long>(clientId));
        CSolrCloudApi* cloud =
            new (std::nothrow) CSolrCloudApi(static_cast<uint32_t>(clientId), std::string(), m_jobCtrl, false);
        if (!cloud) return FXErrorUtil::ErrorWin32(FSR_HERE, 14, "Failed to create Solr cloud DB object");
        // The shared pointer takes ownership at once, so the error return below frees the object;
        // the raw pointer is kept for the calls that only the cloud type has.
        boost::shared_ptr<IDBBackup> db(cloud);
        cloud->SetNodeHostName(destMachine);
        // Collections are read from the store results' directory, so without results or with an
        // empty directory name the step is passed over.
        if (m_storeResults && !m_storeResults->getDirectory().empty()) {
            if (m_setParams && (m_setParams->options & FSR_OPT_DEST_GIVEN)) {
                FSR_LOG(0, "Not populating collections info because it is an out of place restore.");
            } else {
                CTqError err = cloud->PopulateCollectionsInfo(m_storeResults->getDirectory());
                if (err.IsError()) {
                    // The text is taken before Push changes the error it comes from.
                    const std::string text = err.AsString();
                    return err.Push(FSR_HERE, "Failed to populate collections info, error=%s", text.c_str());
                }
            }
        }
        // Reached only after the collections step went through, so a failed set-up hands over no
        // half-prepared object.
        SetSolrIndexDB(db);
        return CTqError::Success();
    }
    if (IsSolrDBRestore()) {
        // The destination client of the version-2 init data, when the controller sent one.
        const unsigned long long clientId =
            m_initDataVer2 && m_initDataVer2->destClientId ? m_initDataVer2->destClientId : getDestClientId();
        FSR_LOG(1, "Solr DB clientID = [%lu]", static_cast<unsigned long>(clientId));
        CSolrIndexApi* index = new (std::nothrow)
            CSolrIndexApi(static_cast<uint32_t>(clientId), std::string(), std::string(), m_jobCtrl, false);
        if (!index) return FXErrorUtil::ErrorWin32(FSR_HERE, 14, "Failed to create solrDB object");
        boost::shared_ptr<IDBBackup> db(index);
        SetSolrIndexDB(db);
        return CTqError::Success();
    }
    return CTqError::Success();
}
