// The init-data option keywords: the restore modes a job selects in its first message.
#include <string>
#include <vector>

#include "CTqError.h"
#include "modes/clRestoreLibCompanion.h"
#include "config/HBPlatformInfo.h"
#include "events/CLogWriterInterface.h"
#include "options/BlockLevelMountInfo.h"
#include "options/CExtendedOptions.h"
#include "util/CTqPath.h"
#include "util/FXErrorUtil.h"
#include "util/FXString.h"

namespace {
bool flag(const CExtendedOptions& o, const char* k) { return o.getOptionAsInt(k) == 1; }

const std::string kEquals(104, '=');

// "name:dir##name:dir" into map entries; items without ":" are skipped, and a value of a single
// item (no "##") gives nothing.
void splitPairs(const std::string& value, std::map<std::string, std::string>& out) {
    std::vector<std::string> pieces;
    FXString::Split(value, "##", pieces, 0);
    if (pieces.size() <= 1) return;
    for (const std::string& piece : pieces) {
        std::vector<std::string> parts;
        FXString::Split(piece, ":", parts, 0);
        if (parts.size() > 1) out[parts[0]] = parts[1];
    }
}

void parseCassandraMeta(const std::string& value, std::map<std::string, std::string>& out) {
    std::vector<std::string> keyspaces;
    FXString::Split(value, "~KEYSPACE~", keyspaces, 0);
    if (keyspaces.size() <= 1) return;
    for (size_t k = 1; k < keyspaces.size(); ++k) {
        FSR_LOG(3, " keyspace [%s] ", keyspaces[k].c_str());
        std::vector<std::string> parts;
        FXString::Split(keyspaces[k], "~BEGIN~", parts, 0);
        if (parts.size() != 2 || parts[1].empty()) continue;
        const std::string& keyspace = parts[0];
        std::vector<std::string> tables;
        FXString::Split(parts[1], "~TABLEMETA~", tables, 0);
        for (size_t t = 1; t < tables.size(); ++t) {
            FSR_LOG(3, " Table [%s] ", tables[t].c_str());
            std::vector<std::string> idParts;
            FXString::Split(tables[t], "~TABLEID~", idParts, 0);
            const std::string& table = idParts[0];
            std::string dir = table;
            if (idParts.size() > 1 && !idParts[1].empty()) dir = table + "-" + idParts[1];
            std::string key = keyspace;
            key += ':';
            key += table;
            out[key] = CTqPath::Append(keyspace, dir);
        }
    }
}
}  // namespace

// NOLINTNEXTLINE(readability-function-size): a long routine still to be split into steps (docs/checks.md)
CTqError FclRestoreUNIX::ParseInitDataReservedString(const char* options) {
    if (!options || !*options) return CTqError::Success();
    CExtendedOptions o(options);
    FSR_LOG(2, "Parsing InitData reserved string [%s]", options);
    bool claimed = false;

    bool fsLiveRestore = flag(o, "fsLiveRestore");
    bool fsBlockLevelRestore = flag(o, "fsBlockLevelRestore");
    m_isSkiffSyncRestore = flag(o, "SkiffDriveRestore");
    m_skiffWebFolderId = o.getOptionAsInt("SkiffWebFolderID");
    m_greenplumRestoreOption = o.getOptionAsUInt("GreenplumExtendedRestoreOption");
    m_isSkiffDownload = flag(o, "SkiffDriveDownload");
    m_useIndexingV2 = flag(o, "UseIndexingV2");
    m_autoMountShare = flag(o, "OPT:automountshare");
    if (m_autoMountShare) FSR_LOG(0, "This restore requires automatic mount of share for in-place restore");
    m_doNotUnmountShares = flag(o, "OPT:donotunmountshares");
    if (m_doNotUnmountShares)
        FSR_LOG(0, "Automatic mounted shares will not be unmounted, will be done by Controller");
    else
        FSR_LOG(0, "Automatic mounted shares will be unmounted");
    if (m_useIndexingV2) FSR_LOG(0, "Using Indexing V2");

    m_hadoopInstanceId = o.getOptionAsUInt("HadoopInstance");
    m_hadoopRestUtilPort = o.getOptionAsUInt("sHadoopRestUtilPort");
    if (m_greenplumRestoreOption != 0)
        FSR_LOG(0, "=============================== This is Greenplum Restore option [%s] =======================",
                m_greenplumRestoreOption == 1 ? "SEGMENT " : "JOBRESULTS");
    if (m_isSkiffDownload) FSR_LOG(0, "========================= This is Skiff Restore =========================");

    m_isDistributedRestore = flag(o, "DistributedRestore");
    if (m_isDistributedRestore) {
        m_isTimestampRestoreEnabled = flag(o, "TimestampRestoreEnabled");
        FSR_LOG(0, "This is Distributed restore");
        m_isDistributedTimestampRestore = flag(o, "DistributedRestoreTimestampPhase");
        m_isMultiNodeRestore = flag(o, "DistributedMultiNodeRestore");
        FSR_LOG(0, "This is a distributed %s%srestore", m_isMultiNodeRestore ? "multinode " : "",
                m_isDistributedTimestampRestore ? "timestamp " : "");
        m_isVLRBackupCopyMultiStreamRestore = flag(o, "DistributedVLRBackupCopyRestore");
        m_rawDeviceNameMapping = o.getOption("BackupCopyRawDeviceNameMapping");
        m_blockDeviceConfigFile = o.getOption("BlockDeviceConfigFile");
        if (m_isVLRBackupCopyMultiStreamRestore)
            FSR_LOG(0, "This is Multi-Stream Volume level Restore from BackupCopy");
        m_isSolrCloudRestore = o.getOptionAsInt("SolrIndexRestoreType") == 2;
        if (m_isSolrCloudRestore) {
            FSR_LOG(0, "This is Solr cloud restore");
            std::string id = o.getOption("SolrCloudClientID");
            if (id.empty())
                FSR_LOG(0, "Missing solr cloud client id");
            else
                m_solrCloudClientId = static_cast<unsigned long long>(static_cast<long long>(atoi(id.c_str())));
        }
        m_isSolrDBRestore = o.getOptionAsInt("SolrIndexRestoreType") == 1;
        if (m_isSolrDBRestore) FSR_LOG(0, "This is single node Solr restore");
    }

    m_isExtentItemRestore = flag(o, "ExtentItemRestore");
    if (m_isExtentItemRestore) FSR_LOG(0, "============ This is Extent based Restore ===========");
    m_isContentIndexingRestore = flag(o, "ContentIndexingRestore");
    if (m_isContentIndexingRestore) FSR_LOG(0, "================ This is a content indexing restore ================");
    m_isHBaseRestore = flag(o, "HBaseRestore");
    if (m_isHBaseRestore) FSR_LOG(0, "============ This is Apache HBase Restore ============");

    if (m_hadoopInstanceId != 0) {
        FSR_LOG(0,
                "===========================  This is a Hadoop Restore (destination instance ID=%llu "
                "==================================",
                m_hadoopInstanceId);
        m_isHadoopRestore = true;
        claimed = true;
        FSR_LOG(0, "Holes will be restored as flat");
        HBPlatformInfo info;
        bool replicate = false;
        if (info.getBoolean("FileSystemAgent", "nReplicateHadoopExtentsAfterConcat", replicate) != 0)
            m_replicateHadoopExtentsAfterConcat = replicate;
        if (m_replicateHadoopExtentsAfterConcat) FSR_LOG(0, "Hadoop largefile extents will be replicated after concat");
    }

    m_isCassandraRestore = flag(o, "CassandraRestore");
    m_isCassandraStagedRestore = flag(o, "CassandraStagedRestore");
    m_isSplunkRestore = flag(o, "SplunkRestore");
    m_isMongoDbRestore = flag(o, "MongoDbRestore");
    m_mongoDbLogRestorePath = o.getOption("MongoDbLogRestore");
    if (m_isMongoDbRestore) FSR_LOG(0, "MongoDb restores [%d]", 1);
    if (!m_mongoDbLogRestorePath.empty()) FSR_LOG(0, "MongoDb Log Restore Path: %s", m_mongoDbLogRestorePath.c_str());
    if (m_isSplunkRestore) FSR_LOG(0, "This is a Splunk restore");

    if (m_isCassandraRestore) {
        FSR_LOG(0, " Cassandra restores [%d]", 1);
        std::string dataDirs = o.getOption("CassandraRestoreDataDirectory");
        FSR_LOG(0, " Cassandra data directory [%s]", dataDirs.c_str());
        splitPairs(dataDirs, m_cassandraDataDirs);
        parseCassandraMeta(o.getOption("CassandraMeta"), m_cassandraTableDirs);
    }
    if (m_isCassandraStagedRestore) {
        FSR_LOG(0, " Cassandra staged restores [%d]", 1);
        std::string staging = o.getOption("CassandraStagedRestoreStagingLoc");
        FSR_LOG(0, " Cassandra staging directory [%s]", staging.c_str());
        splitPairs(staging, m_cassandraStagingLocs);
    }

    if (!claimed) {
        if (m_isSkiffSyncRestore && m_skiffWebFolderId == 0)
            return FXErrorUtil::ErrorWin32(FXCodeLocation(__FILE__, __func__, __LINE__), 0x65b,
                                           "Skiff sync restore recived 0 as WebFolderID");
        if (m_isSkiffSyncRestore) {
            FSR_LOG(0, "%s", kEquals.c_str());
            FSR_LOG(0,
                    "===========================   This is a Skiff Sync Restore for WebFolder(%d) "
                    "============================",
                    m_skiffWebFolderId);
            FSR_LOG(0, "%s", kEquals.c_str());
            claimed = true;
        }
    }

    if (!claimed && fsLiveRestore && fsBlockLevelRestore) {
        std::string xml = o.getOption("SnapMountXMLParams");
        if (!xml.empty()) {
            Fkt::BlockLevelMountInfo info;
            if (info.unserialize(xml.c_str()) == 0) {
                m_isFsBlockLevelLiveRestore = true;
                claimed = true;
            } else {
                FSR_LOG(-1,
                        "Failed to unserialize XML string [%s], though the options of Live Block Level restores were "
                        "set, restore may fail!!!",
                        xml.c_str());
            }
        }
    }

    if (!claimed && flag(o, "DBRestoreFromMultiplexedBackup")) {
        FSR_LOG(0, "%s", kEquals.c_str());
        FSR_LOG(0, "Restore of DB from multiplexed backup ");
        FSR_LOG(0, "%s", kEquals.c_str());
        setDBRestoreFromMultiplexedBackup(true);
        claimed = true;
    }

    m_pgSrcWalDir = o.getOption("pgSrcWalDir");
    if (!m_pgSrcWalDir.empty()) FSR_LOG(0, "Postgres Log restore : Source Wal directory = %s", m_pgSrcWalDir.c_str());
    return CTqError::Success();
}
