// Application-type name rules of file headers: rewrite an item's name for its destination, or
// leave the item out. A left-out item carries an explicit skip code.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "FsrAppTypes.h"
#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "FsrRecords.h"
#include "RKFileHeader.h"
#include "session/clRestoreLib.h"
#include "modes/clRestoreLibCompanion.h"
#include "modes/clRestoreLibDestPaths.h"
#include "intake/clRestoreLibBufferNames.h"
#include "intake/clRestoreLibResults.h"
#include "objects/clRestorePathSafety.h"
#include "events/CLogWriterInterface.h"
#include "util/CTqPath.h"
#include "util/FXPath.h"
#include "util/FXString.h"

namespace {
// Writes name into the header; with setLength also h_namesize. False when it does not fit.
bool putName(RKFileHeader* hdr, const std::string& name, bool setLength) {
    // A name must be shorter than the field, so that at least one zero byte ends it. On false the
    // header still holds its old name.
    if (name.size() >= sizeof(hdr->h_filename)) return false;
    // The whole field is cleared first: memcpy copies no terminator, and the tail of a longer old
    // name would otherwise follow the new one.
    memset(hdr->h_filename, 0, sizeof(hdr->h_filename));
    memcpy(hdr->h_filename, name.data(), name.size());
    // The length counts the terminator: "/a/b" gives 5. Without setLength h_namesize keeps the
    // value that belonged to the old name.
    if (setLength) hdr->h_namesize = static_cast<uint32_t>(name.size() + 1);
    return true;
}

// A path that ends in "/" has an empty base name ("/a/b/" gives ""); join then returns the
// directory alone.
std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Puts exactly one "/" after a's trailing slashes are cut, unless b brings its own: "/d/" and "x"
// give "/d/x". An empty a still gives a rooted path: "" and "x" give "/x".
std::string join(std::string a, const std::string& b) {
    while (!a.empty() && a.back() == '/') a.pop_back();
    if (b.empty()) return a;
    return b.front() == '/' ? a + b : a + "/" + b;
}

// An index past the end gives an empty string, so a path with too few components simply finds no
// entry in the directory maps.
std::string element(const std::vector<std::string>& v, size_t i) { return i < v.size() ? v[i] : std::string(); }
}  // namespace

int FclRestore::NameRules::applyAppTypeNameRules(RKFileHeader* hdr) {
    FclRestoreUNIX* c = s.m_internal;
    const unsigned long long appType = s.m_initData ? s.getAppType() : 0;
    const unsigned long options = s.m_factory ? s.m_factory->getOptions() : 0;
    // The name is copied only for a rule that works on it: most items meet none.
    std::string name;
    const auto named = [&]() -> std::string& {
        // The field is read only up to its own size, as a header name may fill it without a
        // terminator.
        name.assign(hdr->h_filename, strnlen(hdr->h_filename, sizeof(hdr->h_filename)));
        return name;
    };
    // The rules are tried in this order; the first whose condition holds is the only one applied.
    if (appType == FSR_APP_POSTGRESQL) return postgresNameRule(hdr, named());
    // With a destination given, a Documentum item keeps its full name and falls through to the
    // tests below.
    if (appType == FSR_APP_DOCUMENTUM && !(options & FSR_OPT_DEST_GIVEN)) return documentumNameRule(hdr, named());
    if (appType == FSR_APP_MYSQL) return mySqlNameRule(hdr, named());
    if (appType == FSR_APP_SYBASE) return sybaseNameRule(hdr, named());
    if (appType == FSR_APP_ORACLE) return oracleNameRule(named());
    const unsigned int greenplum = c ? c->m_greenplumRestoreOption : 0;
    // Any other option value is not a Greenplum restore here, and the item goes on to the next
    // tests.
    if (greenplum == 1 || greenplum == 2) return greenplumNameRule(hdr, named(), greenplum);
    if (c && c->m_isCassandraRestore) return cassandraNameRule(hdr, named());
    if (c && c->m_isCassandraStagedRestore) return cassandraStagedNameRule(hdr, named());
    // Items of a snapshot archive file keep their names under MongoDB and Splunk and go on to the
    // placeholder rule; the Cassandra rules above do not look at this flag.
    const bool fromSnapshot = c && c->m_isSnapArchiveFile;
    if (c && c->m_isMongoDbRestore && !fromSnapshot) return mongoDbNameRule(hdr, named());
    if (c && c->m_isSplunkRestore && !fromSnapshot) return splunkNameRule(hdr, named());
    return unixPlaceholderDirectoryRule(hdr, appType);
}

// Returns 1 so that a rule can return the call itself. The code marks the item as left out by a
// rule, apart from the FSR_ERR_BAD_PATH of a refused name.
int FclRestore::NameRules::skipByNameRule() {
    if (s.m_factory) s.m_factory->setErrCode(FSR_CODE_SKIPPED_BY_RULE);
    return 1;
}

int FclRestore::NameRules::placeJoinedName(RKFileHeader* hdr, const std::string& joined, bool setLength) {
    // A name joined under a destination or staging directory must stay beneath it.
    if (FsrNameIsUnsafe(joined) || !putName(hdr, joined, setLength)) {
        // Both causes end here with one code: a name that would leave its directory, which is
        // tested before the header is touched, and a name too long for the field.
        FSR_LOG(-1, "Name [%s] cannot be placed under its destination; item refused", joined.c_str());
        if (s.m_factory) s.m_factory->setErrCode(FSR_ERR_BAD_PATH);
        return 1;
    }
    return 0;
}

int FclRestore::NameRules::postgresNameRule(RKFileHeader* hdr, std::string& name) {
    FclRestoreUNIX* c = s.m_internal;
    if (name.compare(0, 6, "/data/") == 0) {
        bool remove = false;
        if (c && !c->m_pgSrcWalDir.empty()) {
            // With a known log directory only names below it lose the prefix. For "/pg/wal",
            // "/data/pg/wal/01" matches and "/data/base/1" does not. The 5 is the length of
            // "/data".
            if (name.compare(0, 5 + c->m_pgSrcWalDir.size(), "/data" + c->m_pgSrcWalDir) == 0) {
                FSR_LOG(6, "/data/ prefix to be removed from log path %s", name.c_str());
                remove = true;
            }
        } else {
            // Without a log directory the prefix goes from every "/data/" name, except in
            // block-level live, snapshot and indexing V2 restores, which keep it. A session with
            // no companion object removes it too.
            remove = !(c && (c->IsFsBlockLevelLiveRestore() || c->m_isSnapArchiveFile || c->m_useIndexingV2));
        }
        if (remove) {
            // Cutting 5 characters keeps the slash: "/data/base/1" becomes "/base/1". The caller's
            // string changes with the header, so the test below sees the new name.
            name = name.substr(5);
            putName(hdr, name, true);
            FSR_LOG(9, "Updated filename %s", name.c_str());
        }
    }
    // This is the lock file of a running PostgreSQL server; a restored one would name a process
    // that no longer exists. The text is looked for anywhere in the name, whether or not the
    // prefix was removed.
    if (name.find("postmaster.pid") != std::string::npos) {
        FSR_LOG(0, "Skip %s", name.c_str());
        return skipByNameRule();
    }
    return 0;
}

int FclRestore::NameRules::documentumNameRule(RKFileHeader* hdr, const std::string& name) {
    // The search starts at 1 to step over the leading slash, and the first two components are
    // dropped: in "/a/b/c/d" p is 2 and q is 4, which leaves "/c/d". A name with fewer components
    // stays as it is.
    size_t p = name.find('/', 1);
    size_t q = p == std::string::npos ? std::string::npos : name.find('/', p + 1);
    if (p != std::string::npos && q != std::string::npos) putName(hdr, name.substr(q), true);
    return 0;
}

int FclRestore::NameRules::mySqlNameRule(RKFileHeader* hdr, const std::string& name) {
    size_t at = name.find("+NOBROWSE+");
    // What follows the marker is the name to restore: "/x+NOBROWSE+/y" becomes "/y".
    if (at != std::string::npos) putName(hdr, name.substr(at + strlen("+NOBROWSE+")), true);
    if (!m_mysqlIndexFetched) {
        FSR_LOG(0, "m_mysqlIndexFetched = [FALSE]");
        // Fetched once, at the first MySQL item, and that item alone decides the argument: true
        // when its name has no marker. The flag is set only after success.
        if (s.FetchMySqlIndexMetadata(at == std::string::npos) != 0) {
            FSR_LOG(0, "FetchMySqlIndexMetadata failed.i Fatal error");
            // A failure text that is already set is kept; this general one only fills a gap.
            if (s.getFailureText().empty())
                s.setFailureText("Restore: the MySQL metadata could not be fetched from the index.");
            // The job ends here, so the 1 returned below goes without a skip code.
            s.terminateOnFatalError();
            return 1;
        }
        m_mysqlIndexFetched = true;
    }
    return 0;
}

int FclRestore::NameRules::sybaseNameRule(RKFileHeader* hdr, const std::string& name) {
    if (name.find("~HB_SYB_DEVICES~") == std::string::npos) return 0;
    size_t sep = name.find_last_of("/\\");
    // Only the last component carries the device name, with "~" standing for "/": "~dev~sda"
    // becomes "/dev/sda". A name that ends in a separator has nothing to decode and stays
    // unchanged.
    if (sep != std::string::npos && sep + 1 < name.size()) {
        std::string decoded = name.substr(sep + 1);
        for (char& ch : decoded)
            if (ch == '~') ch = '/';
        FSR_LOG(0, "decoded header file name [%s]", decoded.c_str());
        putName(hdr, decoded, true);
    }
    return 0;
}

int FclRestore::NameRules::oracleNameRule(const std::string& name) {
    if (name.find(kSmartContentGuid) == std::string::npos) return 0;
    FSR_LOG(2, "Skip restoring %s", name.c_str());
    return skipByNameRule();
}

int FclRestore::NameRules::greenplumNameRule(RKFileHeader* hdr, const std::string& name, unsigned int option) {
    // Option 1 only logs the source path; the name is left alone.
    if (option == 1) {
        FSR_LOG(0, "Greenplum restore: Source FIFO Path [%s] ", name.c_str());
        return 0;
    }
    // The last occurrence counts: "/a/db_dumps/b/db_dumps/f" becomes "/db_dumps/f". A name without
    // it is logged and still goes on unchanged.
    size_t at = name.rfind("/db_dumps/");
    if (at == std::string::npos) {
        FSR_LOG(-1, "Greenplum restore: Source Path [%s] does not contain /db_dumps/", name.c_str());
    } else {
        putName(hdr, name.substr(at), true);
        FSR_LOG(6, " File Name is [%s] ", hdr->h_filename);
    }
    return 0;
}

int FclRestore::NameRules::cassandraNameRule(RKFileHeader* hdr, const std::string& name) {
    // Used without a null test: applyAppTypeNameRules calls this rule only when the companion
    // object exists. The same holds for the staged, MongoDB and Splunk rules.
    FclRestoreUNIX* c = s.m_internal;
    FSR_LOG(1, " Cassandra  Restore");
    // A directory by its type: a block device shares the directory bit.
    if ((hdr->h_mode & RKM_TYPE_MASK) == RKM_DIR && std::count(name.begin(), name.end(), '/') < 6) {
        // Directories above the table's content are left out: "/a/b/c/d/e" has five slashes and is
        // skipped, "/a/b/c/d/e/f" has six and goes on.
        FSR_LOG(0, " Skipping restore of this directory {%s]", name.c_str());
        return skipByNameRule();
    }
    std::vector<std::string> parts;
    FXString::Split(name, "/", parts);
    std::string node = element(parts, 3), keyspace = element(parts, 4), table = element(parts, 5);
    // count is asked first because operator[] would add an empty entry for an unknown node.
    std::string dataDir = c->m_cassandraDataDirs.count(node) ? c->m_cassandraDataDirs[node] : std::string();
    FSR_LOG(0, "Node: %s, data dir: %s", node.c_str(), dataDir.c_str());
    std::string key = keyspace + ":" + table;
    std::string tablePath = c->m_cassandraTableDirs.count(key) ? c->m_cassandraTableDirs[key] : std::string();
    // Only the base name survives from the archive. Data directory "/var/c", table directory
    // "ks/t-1" and a file "x.db" give "/var/c/ks/t-1/x.db".
    std::string joined = join(join(dataDir, tablePath), baseName(name));
    FSR_LOG(0, " Destination header [%s]", joined.c_str());
    return placeJoinedName(hdr, joined, false);
}

int FclRestore::NameRules::cassandraStagedNameRule(RKFileHeader* hdr, const std::string& name) {
    FclRestoreUNIX* c = s.m_internal;
    FSR_LOG(1, " Cassandra Staged Restore");
    // Unlike the direct restore, this one leaves out directories at every depth.
    if ((hdr->h_mode & RKM_TYPE_MASK) == RKM_DIR) {
        FSR_LOG(0, " Skipping restore of this directory {%s]", name.c_str());
        return skipByNameRule();
    }
    std::vector<std::string> parts;
    FXString::Split(name, "/", parts);
    std::string node = element(parts, 3);
    std::string staging = c->m_cassandraStagingLocs.count(node) ? c->m_cassandraStagingLocs[node] : std::string();
    FSR_LOG(0, "Node: %s, staging dir: %s", node.c_str(), staging.c_str());
    // Commit logs are gathered flat in one directory per staging location, as
    // "/stage/#COMMITLOG#/f". Other files keep their whole archived path below it, so equal base
    // names from different tables stay apart.
    std::string joined =
        element(parts, 4) == "#COMMITLOG#" ? join(join(staging, "#COMMITLOG#"), baseName(name)) : join(staging, name);
    FSR_LOG(0, " Destination header [%s]", joined.c_str());
    return placeJoinedName(hdr, joined, false);
}

int FclRestore::NameRules::mongoDbNameRule(RKFileHeader* hdr, const std::string& name) {
    FclRestoreUNIX* c = s.m_internal;
    if (!c->m_mongoDbLogRestorePath.empty()) {
        // With a log restore path set, every item goes flat into its "local" directory, and the
        // component rule below is not reached.
        std::string joined = join(join(c->m_mongoDbLogRestorePath, "local"), baseName(name));
        FSR_LOG(5, "Mongo Log restore filepath converted from [%s] to [%s]", name.c_str(), joined.c_str());
        return placeJoinedName(hdr, joined, false);
    }
    FSR_LOG(3, "MongoDb Restore");
    size_t p = name.find('/');
    if (p == std::string::npos) return 0;
    size_t q = name.find('/', p + 1);
    // A name with a single slash is the top directory itself, so nothing would remain of it after
    // the cut.
    if (q == std::string::npos) {
        putName(hdr, "/", false);
        FSR_LOG(0, " Skipping restore of this directory [/]");
        return skipByNameRule();
    }
    // Drops the first component: in "/src/db/f" q is 4, which leaves "/db/f".
    putName(hdr, name.substr(q), false);
    return 0;
}

int FclRestore::NameRules::splunkNameRule(RKFileHeader* hdr, const std::string& name) {
    FSR_LOG(3, "Splunk Restore");
    size_t p0 = name.find('/');
    size_t p1 = p0 == std::string::npos ? std::string::npos : name.find('/', p0 + 1);
    // A name with fewer than two slashes, such as "/a", goes on unchanged.
    if (p0 == std::string::npos || p1 == std::string::npos) return 0;
    size_t p2 = name.find('/', p1 + 1);
    if (p2 == std::string::npos) {
        putName(hdr, "/", false);
        FSR_LOG(0, "Skipping restore of this directory [/]");
        return skipByNameRule();
    }
    // Drops two components, one more than the MongoDB rule: in "/a/b/db/x" p2 is 4, which leaves
    // "/db/x". "/a/b" has no third slash and was skipped above.
    putName(hdr, name.substr(p2), false);
    return 0;
}

// All conditions must hold together. The mode is compared whole, not masked, so a directory with
// any permission bit set is never taken for a placeholder.
int FclRestore::NameRules::unixPlaceholderDirectoryRule(RKFileHeader* hdr, unsigned long long appType) {
    if (hdr->h_mode == RKM_DIR && isUnixFileSystemAppType(appType) && hdr->h_nlink == 1 &&
        hdr->h_atime == hdr->h_mtime && hdr->h_atime == hdr->h_ctime) {
        FSR_LOG(0, " Skipping restore of this directory [%.*s], Unix FAKE_ITEM and Mode 0x4000",
                static_cast<int>(strnlen(hdr->h_filename, sizeof(hdr->h_filename))), hdr->h_filename);
        return skipByNameRule();
    }
    return 0;
}
