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
// Only the integer 1 turns a keyword on; any other number, such as 2 or -1, reads as off.
bool flag(const CExtendedOptions& o, const char* k) { return o.getOptionAsInt(k) == 1; }

const std::string kEquals(104, '=');

// "name:dir##name:dir" into map entries; items without ":" are skipped, and a value of a single
// item (no "##") gives nothing.
void splitPairs(const std::string& value, std::map<std::string, std::string>& out) {
    std::vector<std::string> pieces;
    FXString::Split(value, "##", pieces, 0);
    // The size test counts pieces, not valid pairs: "a:/x##b" has two pieces, so a is stored and b
    // is skipped for lack of a ":".
    if (pieces.size() <= 1) return;
    for (const std::string& piece : pieces) {
        std::vector<std::string> parts;
        FXString::Split(piece, ":", parts, 0);
        // Fields after the second are dropped, and a name that occurs twice keeps its last value.
        // Entries already in the map under other names stay, since nothing here clears it.
        if (parts.size() > 1) out[parts[0]] = parts[1];
    }
}

// Unpacks three nested levels: keyspaces, their tables, and an optional id for each table. For
// example "~KEYSPACE~ks1~BEGIN~~TABLEMETA~users~TABLEID~42" gives the key "ks1:users", whose value
// is ks1 joined with "users-42" by CTqPath::Append.
void parseCassandraMeta(const std::string& value, std::map<std::string, std::string>& out) {
    std::vector<std::string> keyspaces;
    FXString::Split(value, "~KEYSPACE~", keyspaces, 0);
    if (keyspaces.size() <= 1) return;
    // Piece 0 is whatever stands before the first marker, not a keyspace, so the loop starts at 1.
    // The table loop below does the same for its own marker.
    for (size_t k = 1; k < keyspaces.size(); ++k) {
        FSR_LOG(3, " keyspace [%s] ", keyspaces[k].c_str());
        std::vector<std::string> parts;
        FXString::Split(keyspaces[k], "~BEGIN~", parts, 0);
        // A keyspace needs exactly one "~BEGIN~" with text after it. One that fails this is passed
        // over without an error, and the keyspaces after it are still read.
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
            // The id is optional: "users~TABLEID~42" gives the directory "users-42", while a table
            // with no id, or an empty one, keeps its plain name.
            if (idParts.size() > 1 && !idParts[1].empty()) dir = table + "-" + idParts[1];
            std::string key = keyspace;
            key += ':';
            key += table;
            // The key carries the keyspace so that tables of the same name in two keyspaces stay
            // apart. The same table listed twice in one keyspace keeps the last directory.
            out[key] = CTqPath::Append(keyspace, dir);
        }
    }
}
}  // namespace

// The steps of ParseInitDataReservedString, one group of keywords each.
struct FclRestoreUNIX::OptionSteps {
    // A reference to the restore object being configured: the steps write their results straight
    // into its members and keep no state of their own.
    FclRestoreUNIX& c;

    // Skiff, Greenplum, indexing, share mounts and the Hadoop instance.
    void readGeneralKeywords(const CExtendedOptions& o);
    void readDistributedKeywords(const CExtendedOptions& o);
    // Extent items, content indexing and HBase.
    void readItemKindKeywords(const CExtendedOptions& o);
    // Relies on readGeneralKeywords having set m_hadoopInstanceId, and is called only when that is
    // not 0.
    void setUpHadoop();
    // Cassandra, Splunk and MongoDB.
    void readDatabaseKeywords(const CExtendedOptions& o);
    // A live block-level restore with mount parameters that parse: true when it claims the job.
    bool claimBlockLevelLive(const CExtendedOptions& o);
};

// Reads the keywords into members, then lets at most one mode claim the job, tried in this order:
// Hadoop, Skiff sync, live block-level, database from a multiplexed backup. Null or empty options
// succeed without changing a member. The one error returned here comes from step 7, when the
// members of the earlier steps are already set, so a failed call does not leave the object as it
// was.
CTqError FclRestoreUNIX::ParseInitDataReservedString(const char* options) {
    if (!options || !*options) return CTqError::Success();
    OptionSteps steps{*this};
    CExtendedOptions o(options);
    FSR_LOG(2, "Parsing InitData reserved string [%s]", options);
    bool claimed = false;

    // 1. The live and block-level switches, for step 7.
    bool fsLiveRestore = flag(o, "fsLiveRestore");
    // Neither switch has an effect alone; step 7 tests both together.
    bool fsBlockLevelRestore = flag(o, "fsBlockLevelRestore");
    // 2. Skiff, Greenplum, indexing, share mounts and the Hadoop instance.
    steps.readGeneralKeywords(o);
    // 3. Distributed restores.
    m_isDistributedRestore = flag(o, "DistributedRestore");
    // Without DistributedRestore the members this step sets are not touched, so they keep the
    // values they had before the call.
    if (m_isDistributedRestore) steps.readDistributedKeywords(o);
    // 4. Extent items, content indexing and HBase.
    steps.readItemKindKeywords(o);
    // 5. A Hadoop restore claims the job.
    if (m_hadoopInstanceId != 0) {
        // The claim only closes step 7 to other modes. The database keywords of step 6 are still
        // read for a Hadoop job.
        steps.setUpHadoop();
        claimed = true;
    }
    // 6. Cassandra, Splunk and MongoDB.
    steps.readDatabaseKeywords(o);

    // 7. Otherwise a Skiff sync restore, a live block-level restore or a database restore from a
    // multiplexed backup claims it.
    if (!claimed) {
        // Tested only while the job is unclaimed: with HadoopInstance 5, SkiffDriveRestore 1 and
        // folder ID 0, Hadoop has claimed the job and no error is returned. Without the Hadoop
        // instance the same options end the parse here, before the WAL folder is read.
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
    // If the mount parameters are missing or do not parse, claimed stays false and the
    // multiplexed-backup test below still gets its turn.
    if (!claimed && fsLiveRestore && fsBlockLevelRestore) claimed = steps.claimBlockLevelLive(o);
    if (!claimed && flag(o, "DBRestoreFromMultiplexedBackup")) {
        FSR_LOG(0, "%s", kEquals.c_str());
        FSR_LOG(0, "Restore of DB from multiplexed backup ");
        FSR_LOG(0, "%s", kEquals.c_str());
        setDBRestoreFromMultiplexedBackup(true);
        claimed = true;
    }

    // 8. The PostgreSQL source WAL folder.
    m_pgSrcWalDir = o.getOption("pgSrcWalDir");
    // Reached whichever mode claimed the job, and also when none did.
    if (!m_pgSrcWalDir.empty()) FSR_LOG(0, "Postgres Log restore : Source Wal directory = %s", m_pgSrcWalDir.c_str());
    return CTqError::Success();
}

// Has to run before steps 5 and 7, which decide on the Hadoop instance, the Skiff sync flag and
// the web folder ID set here. Each member is assigned unconditionally, so a second parse replaces
// the values of the first.
void FclRestoreUNIX::OptionSteps::readGeneralKeywords(const CExtendedOptions& o) {
    c.m_isSkiffSyncRestore = flag(o, "SkiffDriveRestore");
    c.m_skiffWebFolderId = o.getOptionAsInt("SkiffWebFolderID");
    c.m_greenplumRestoreOption = o.getOptionAsUInt("GreenplumExtendedRestoreOption");
    c.m_isSkiffDownload = flag(o, "SkiffDriveDownload");
    c.m_useIndexingV2 = flag(o, "UseIndexingV2");
    c.m_autoMountShare = flag(o, "OPT:automountshare");
    if (c.m_autoMountShare) FSR_LOG(0, "This restore requires automatic mount of share for in-place restore");
    c.m_doNotUnmountShares = flag(o, "OPT:donotunmountshares");
    if (c.m_doNotUnmountShares)
        FSR_LOG(0, "Automatic mounted shares will not be unmounted, will be done by Controller");
    else
        FSR_LOG(0, "Automatic mounted shares will be unmounted");
    if (c.m_useIndexingV2) FSR_LOG(0, "Using Indexing V2");

    c.m_hadoopInstanceId = o.getOptionAsUInt("HadoopInstance");
    c.m_hadoopRestUtilPort = o.getOptionAsUInt("sHadoopRestUtilPort");
    // 0 means no Greenplum restore. In the log 1 shows as SEGMENT and any other value, such as 2,
    // as JOBRESULTS.
    if (c.m_greenplumRestoreOption != 0)
        FSR_LOG(0, "=============================== This is Greenplum Restore option [%s] =======================",
                c.m_greenplumRestoreOption == 1 ? "SEGMENT " : "JOBRESULTS");
    if (c.m_isSkiffDownload) FSR_LOG(0, "========================= This is Skiff Restore =========================");
}

void FclRestoreUNIX::OptionSteps::readDistributedKeywords(const CExtendedOptions& o) {
    c.m_isTimestampRestoreEnabled = flag(o, "TimestampRestoreEnabled");
    FSR_LOG(0, "This is Distributed restore");
    c.m_isDistributedTimestampRestore = flag(o, "DistributedRestoreTimestampPhase");
    c.m_isMultiNodeRestore = flag(o, "DistributedMultiNodeRestore");
    // With both flags on this logs "distributed multinode timestamp restore"; with neither,
    // "distributed restore".
    FSR_LOG(0, "This is a distributed %s%srestore", c.m_isMultiNodeRestore ? "multinode " : "",
            c.m_isDistributedTimestampRestore ? "timestamp " : "");
    c.m_isVLRBackupCopyMultiStreamRestore = flag(o, "DistributedVLRBackupCopyRestore");
    c.m_rawDeviceNameMapping = o.getOption("BackupCopyRawDeviceNameMapping");
    c.m_blockDeviceConfigFile = o.getOption("BlockDeviceConfigFile");
    if (c.m_isVLRBackupCopyMultiStreamRestore) FSR_LOG(0, "This is Multi-Stream Volume level Restore from BackupCopy");
    // One keyword selects between two modes, 2 for Solr cloud and 1 for a single node, so the two
    // members are never both true after this step.
    c.m_isSolrCloudRestore = o.getOptionAsInt("SolrIndexRestoreType") == 2;
    if (c.m_isSolrCloudRestore) {
        FSR_LOG(0, "This is Solr cloud restore");
        std::string id = o.getOption("SolrCloudClientID");
        // A missing id is logged but does not stop the parse; m_solrCloudClientId then keeps its
        // earlier value.
        if (id.empty())
            FSR_LOG(0, "Missing solr cloud client id");
        else
            c.m_solrCloudClientId = static_cast<unsigned long long>(static_cast<long long>(atoi(id.c_str())));
    }
    c.m_isSolrDBRestore = o.getOptionAsInt("SolrIndexRestoreType") == 1;
    if (c.m_isSolrDBRestore) FSR_LOG(0, "This is single node Solr restore");
}

void FclRestoreUNIX::OptionSteps::readItemKindKeywords(const CExtendedOptions& o) {
    c.m_isExtentItemRestore = flag(o, "ExtentItemRestore");
    if (c.m_isExtentItemRestore) FSR_LOG(0, "============ This is Extent based Restore ===========");
    c.m_isContentIndexingRestore = flag(o, "ContentIndexingRestore");
    if (c.m_isContentIndexingRestore)
        FSR_LOG(0, "================ This is a content indexing restore ================");
    c.m_isHBaseRestore = flag(o, "HBaseRestore");
    if (c.m_isHBaseRestore) FSR_LOG(0, "============ This is Apache HBase Restore ============");
}

void FclRestoreUNIX::OptionSteps::setUpHadoop() {
    FSR_LOG(0,
            "===========================  This is a Hadoop Restore (destination instance ID=%llu "
            "==================================",
            c.m_hadoopInstanceId);
    c.m_isHadoopRestore = true;
    FSR_LOG(0, "Holes will be restored as flat");
    HBPlatformInfo info;
    bool replicate = false;
    // A nonzero return is taken to mean that the setting was read. On 0 the member keeps the value
    // it already had, rather than being overwritten by the local false.
    if (info.getBoolean("FileSystemAgent", "nReplicateHadoopExtentsAfterConcat", replicate) != 0)
        c.m_replicateHadoopExtentsAfterConcat = replicate;
    if (c.m_replicateHadoopExtentsAfterConcat) FSR_LOG(0, "Hadoop largefile extents will be replicated after concat");
}

void FclRestoreUNIX::OptionSteps::readDatabaseKeywords(const CExtendedOptions& o) {
    c.m_isCassandraRestore = flag(o, "CassandraRestore");
    c.m_isCassandraStagedRestore = flag(o, "CassandraStagedRestore");
    c.m_isSplunkRestore = flag(o, "SplunkRestore");
    c.m_isMongoDbRestore = flag(o, "MongoDbRestore");
    c.m_mongoDbLogRestorePath = o.getOption("MongoDbLogRestore");
    if (c.m_isMongoDbRestore) FSR_LOG(0, "MongoDb restores [%d]", 1);
    // The log path is read and reported independently of MongoDbRestore, so it can be set while
    // that flag is off.
    if (!c.m_mongoDbLogRestorePath.empty())
        FSR_LOG(0, "MongoDb Log Restore Path: %s", c.m_mongoDbLogRestorePath.c_str());
    if (c.m_isSplunkRestore) FSR_LOG(0, "This is a Splunk restore");

    // The two maps are filled only for a Cassandra restore. The data directories are keyed by the
    // name before the ":", the table directories by "keyspace:table".
    if (c.m_isCassandraRestore) {
        FSR_LOG(0, " Cassandra restores [%d]", 1);
        std::string dataDirs = o.getOption("CassandraRestoreDataDirectory");
        FSR_LOG(0, " Cassandra data directory [%s]", dataDirs.c_str());
        splitPairs(dataDirs, c.m_cassandraDataDirs);
        parseCassandraMeta(o.getOption("CassandraMeta"), c.m_cassandraTableDirs);
    }
    // Tested separately from the plain Cassandra flag: both blocks run if both keywords are 1,
    // each filling its own map.
    if (c.m_isCassandraStagedRestore) {
        FSR_LOG(0, " Cassandra staged restores [%d]", 1);
        std::string staging = o.getOption("CassandraStagedRestoreStagingLoc");
        FSR_LOG(0, " Cassandra staging directory [%s]", staging.c_str());
        splitPairs(staging, c.m_cassandraStagingLocs);
    }
}

bool FclRestoreUNIX::OptionSteps::claimBlockLevelLive(const CExtendedOptions& o) {
    std::string xml = o.getOption("SnapMountXMLParams");
    if (xml.empty()) return false;
    Fkt::BlockLevelMountInfo info;
    // Here 0 means success, the reverse of the getBoolean test in setUpHadoop. The parsed info is
    // used only to check that the XML is readable and is dropped on return; what remains is the
    // mode flag.
    if (info.unserialize(xml.c_str()) == 0) {
        c.m_isFsBlockLevelLiveRestore = true;
        return true;
    }
    // Unreadable XML is logged, not returned as an error, so the parse continues with the job
    // unclaimed. Empty XML returns false earlier, without a log line.
    FSR_LOG(-1,
            "Failed to unserialize XML string [%s], though the options of Live Block Level restores were "
            "set, restore may fail!!!",
            xml.c_str());
    return false;
}
