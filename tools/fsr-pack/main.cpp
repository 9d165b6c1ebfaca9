// fsr-pack: writes directory trees into one archive file of an archive store.
//
//   fsr-pack --store DIR [--archive-id N [--replace]] [--buffer-size BYTES] [--no-acls] [--interleave CHUNKS]
//            [--format 1] TREE...
//
// Makes DIR/afile_N.fsra and its item index DIR/afile_N.fsri (format in
// platform/pipeline/ArchiveFormat.h). Without --archive-id, N is the next id after the highest in
// the store; an archive file already in the store is never overwritten unless --replace asks for
// it. Prints the number of items and bytes, and every item that could not be archived. Exit
// status 0 on success, 1 on a failure, 2 on wrong arguments. Every record carries a checksum;
// --format 1 writes the older form without them (to try readers of older stores).
//
// With --interleave each TREE becomes an archive file of its own (N, N+1, ...), and their buffers
// are dealt out in turn into one interleaved stream of CHUNKS chunks, written as the archive files
// after them, with the plan DIR/interleave.plan (platform/pipeline/ArchiveInterleave.h).
//
//   fsr-pack --encipher-password SETTINGS
//
// Reads a password from the first line of standard input and prints it enciphered under the key
// file that SETTINGS names ([Base] sPasswordKeyFile), for fsr-restore --password-file.
//
// With --pieces each argument is a file, written as a database backup piece: an archive file of its
// own (N, N+1, ...) whose data come without a file header (platform/pipeline/PieceWriter.h),
// entered in the store's table of archive files with --app-id, --backup-job, --backup-kind and
// --list-word, under its base name or --piece-name (one file only). With --sybase-dump DB the files
// are the stripes of one Sybase dump of database DB, named "DB-<stripes>.<NN>" (NN from 00).
//
// With --db2-logs NAME the files are archived DB2 log files, written into one log archive file
// named NAME (platform/pipeline/ArchiveDb2Logs.h); a FILE given as LOG=PATH is announced under
// the log name LOG (its first 16 bytes), else under its base name; --narrow-headers writes the
// 36-byte log-file headers of 32-bit fields instead of the 56-byte ones.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "accounts/HBPassword.h"
#include "accounts/HbPwEnt.h"
#include "config/HBPlatformInfo.h"
#include "pipeline/ArchiveDb2Logs.h"
#include "pipeline/ArchiveInterleave.h"
#include "pipeline/ArchiveWriter.h"
#include "pipeline/PieceWriter.h"

static int usage(bool help = false) {
    fprintf(help ? stdout : stderr,
            "usage: fsr-pack --store DIR [--archive-id N [--replace]] [--buffer-size BYTES] [--no-acls]\n"
            "                [--interleave CHUNKS] [--format 1] TREE...\n"
            "       fsr-pack --store DIR --pieces [--archive-id N [--replace]] [--app-id N] [--backup-job N]\n"
            "                [--backup-kind N] [--list-word N] [--piece-name NAME | --sybase-dump DB] FILE...\n"
            "       fsr-pack --store DIR --db2-logs NAME [--narrow-headers] [--archive-id N [--replace]]\n"
            "                [--app-id N] [--backup-job N] [LOG=]FILE...\n"
            "  --archive-id N      id of the new archive file (default: the next after the highest in the store)\n"
            "  --replace           overwrite archive file N when the store already holds it\n"
            "  --interleave CHUNKS each TREE its own archive file, dealt out into one interleaved stream\n"
            "  --format 1          the older archive format, without record checksums\n"
            "  --pieces            each FILE a database backup piece: an archive file of data without file headers\n"
            "  --app-id N, --backup-job N, --backup-kind N, --list-word N\n"
            "                      the archive manager's answers for the archive files written\n"
            "  --piece-name NAME   the piece's archive-file name (default: the file's base name)\n"
            "  --sybase-dump DB    the files are the stripes of one dump of database DB: DB-<stripes>.<NN>\n"
            "  --db2-logs NAME     the files are DB2 log files, in one log archive file named NAME\n"
            "  --narrow-headers    DB2 log-file headers of 32-bit fields (36 bytes) instead of 56 bytes\n"
            "       fsr-pack --encipher-password SETTINGS   (password on standard input)\n"
            "The store folder must exist. A new archive file is written under temporary names and\n"
            "named once it is whole, then entered in the store's afiles.tab.\n");
    return help ? 0 : 2;
}

// Writes the trees into one archive file; false after printing why.
static bool packTrees(const ArchiveWriterOptions& opt, const std::vector<std::string>& trees) {
    ArchiveWriter writer(opt);
    bool ok = writer.begin();
    for (size_t i = 0; ok && i < trees.size(); ++i) ok = writer.addTree(trees[i]);
    ok = ok && writer.finish();
    for (const auto& w : writer.stats().warnings) fprintf(stderr, "fsr-pack: warning: %s\n", w.c_str());
    for (const auto& u : writer.stats().unread) fprintf(stderr, "fsr-pack: %s\n", u.c_str());
    if (!ok) {
        fprintf(stderr, "fsr-pack: %s\n", writer.error().c_str());
        return false;
    }
    // Items as a restore counts them: every name of a hard-link group is an item of its own.
    printf("archive file %u: %llu items, %llu data bytes, %llu hole bytes\n", opt.archiveFileId,
           static_cast<unsigned long long>(writer.stats().names),
           static_cast<unsigned long long>(writer.stats().dataBytes),
           static_cast<unsigned long long>(writer.stats().holeBytes));
    return true;
}

static bool parseNumber(const char* text, unsigned long long max, unsigned long long* out) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno || !end || *end || end == text || v > max) return false;
    *out = v;
    return true;
}

// The first line of standard input enciphered under the settings' key, printed; 0 on success.
static int encipherPassword(const char* settings) {
    HBPlatformInfo::setSettingsFile(settings);
    std::string plain;
    for (int c; (c = getchar()) != EOF && c != '\n';) plain += static_cast<char>(c);
    std::string enciphered;
    int rc = HBPassword::encrypt(plain, enciphered);
    FsrWipe(plain);
    if (rc != 0) {
        fprintf(stderr, "fsr-pack: cannot encipher the password (key file, or no cipher in this build)\n");
        return 1;
    }
    printf("%s\n", enciphered.c_str());
    return 0;
}

// Writes each file as a database backup piece of its own, ids from first on.
static bool packPieces(const ArchiveWriterOptions& opt, const PieceOptions& table,
                       const std::vector<std::string>& files, const std::string& pieceName) {
    for (size_t i = 0; i < files.size(); ++i) {
        PieceOptions one = table;
        one.store = opt.store;
        one.archiveFileId = opt.archiveFileId + static_cast<uint32_t>(i);
        one.replace = opt.replace;
        one.dataBufferSize = opt.dataBufferSize;
        DatabasePiece piece;
        piece.file = files[i];
        piece.name = pieceName;
        std::string why;
        if (!WriteDatabasePiece(one, piece, &why)) {
            fprintf(stderr, "fsr-pack: %s: %s\n", files[i].c_str(), why.c_str());
            return false;
        }
        printf("archive file %u: piece %s\n", one.archiveFileId, files[i].c_str());
    }
    return true;
}

// The stripe names of a Sybase dump of database db in n stripes: db-n.00, db-n.01, ...
static std::vector<std::string> sybaseStripeNames(const std::string& db, size_t n) {
    std::vector<std::string> names;
    for (size_t i = 0; i < n; ++i) {
        char stripe[32];
        snprintf(stripe, sizeof stripe, ".%02zu", i);
        names.push_back(db + "-" + std::to_string(n) + stripe);
    }
    return names;
}

// Writes the files as the log files of one DB2 log archive file; false after printing why.
static bool packDb2Logs(const ArchiveWriterOptions& opt, const PieceOptions& table, const std::string& afileName,
                        bool narrow, const std::vector<std::string>& files) {
    Db2LogArchiveOptions logs;
    logs.store = opt.store;
    logs.archiveFileId = opt.archiveFileId;
    logs.replace = opt.replace;
    logs.dataBufferSize = opt.dataBufferSize;
    logs.afileName = afileName;
    logs.appId = table.appId;
    logs.backupJobId = table.backupJobId;
    logs.narrow = narrow;
    std::vector<Db2LogPiece> pieces;
    for (const std::string& f : files) {
        Db2LogPiece p;
        const size_t eq = f.find('=');
        p.source = eq == std::string::npos ? f : f.substr(eq + 1);
        const size_t slash = p.source.rfind('/');
        p.name = eq != std::string::npos      ? f.substr(0, eq)
                 : slash == std::string::npos ? p.source
                                              : p.source.substr(slash + 1);
        pieces.push_back(p);
    }
    std::string why;
    if (!WriteDb2LogArchive(logs, pieces, &why)) {
        fprintf(stderr, "fsr-pack: %s\n", why.c_str());
        return false;
    }
    printf("archive file %u: %zu DB2 log files in %s\n", opt.archiveFileId, pieces.size(), afileName.c_str());
    return true;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--encipher-password") return encipherPassword(argv[2]);
    ArchiveWriterOptions opt;
    opt.replace = false;
    bool idGiven = false;
    std::vector<std::string> trees;
    unsigned long long interleaveChunks = 0;
    bool pieces = false;
    PieceOptions table;
    std::string pieceName;
    std::string sybaseDump;
    std::string db2Logs;
    bool narrowHeaders = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        unsigned long long v = 0;
        if (a == "--help" || a == "-h") {
            return usage(true);
        } else if (a == "--pieces") {
            pieces = true;
        } else if (a == "--piece-name" && i + 1 < argc) {
            pieceName = argv[++i];
        } else if (a == "--sybase-dump" && i + 1 < argc) {
            sybaseDump = argv[++i];
        } else if (a == "--db2-logs" && i + 1 < argc) {
            db2Logs = argv[++i];
        } else if (a == "--narrow-headers") {
            narrowHeaders = true;
        } else if ((a == "--app-id" || a == "--backup-job" || a == "--backup-kind" || a == "--list-word") &&
                   i + 1 < argc) {
            if (!parseNumber(argv[++i], ~0ULL, &v)) return usage();
            if (a == "--app-id")
                table.appId = opt.appId = v;
            else if (a == "--backup-job")
                table.backupJobId = opt.backupJobId = v;
            else if (a == "--backup-kind")
                table.backupKind = v;
            else
                table.listWord = v;
        } else if (a == "--store" && i + 1 < argc) {
            opt.store = argv[++i];
        } else if (a == "--archive-id" && i + 1 < argc) {
            if (!parseNumber(argv[++i], 0xffffffffULL, &v)) return usage();
            opt.archiveFileId = static_cast<uint32_t>(v);
            idGiven = true;
        } else if (a == "--replace") {
            opt.replace = true;
        } else if (a == "--buffer-size" && i + 1 < argc) {
            if (!parseNumber(argv[++i], ARCHIVE_MAX_PAYLOAD, &v) || v == 0) return usage();
            opt.dataBufferSize = static_cast<size_t>(v);
        } else if (a == "--interleave" && i + 1 < argc) {
            if (!parseNumber(argv[++i], 1000, &v) || v == 0) {
                fprintf(stderr,
                        "fsr-pack: --interleave %s: give the stream's chunks as a whole number from 1 to 1000\n",
                        argv[i]);
                return 2;
            }
            interleaveChunks = v;
        } else if (a == "--format" && i + 1 < argc) {
            if (!parseNumber(argv[++i], 2, &v) || v == 0) {
                fprintf(stderr,
                        "fsr-pack: --format %s is not offered: 1 (the older form, without record checksums)"
                        " or 2 (the current one)\n",
                        argv[i]);
                return 2;
            }
            opt.formatVersion = static_cast<uint32_t>(v);
        } else if (a == "--no-acls") {
            opt.withAcls = false;
        } else if (a == "--") {
            for (++i; i < argc; ++i) trees.push_back(argv[i]);
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else {
            trees.push_back(a);
        }
    }
    if (opt.store.empty() || trees.empty() || (opt.replace && !idGiven)) return usage();
    struct stat storeSt;
    if (::stat(opt.store.c_str(), &storeSt) != 0) {
        if (errno == ENOENT)
            fprintf(stderr, "fsr-pack: there is no store folder %s: make it first (mkdir -p %s)\n", opt.store.c_str(),
                    opt.store.c_str());
        else
            fprintf(stderr, "fsr-pack: cannot reach the store %s: %s\n", opt.store.c_str(), strerror(errno));
        return 1;
    }
    if (!S_ISDIR(storeSt.st_mode)) {
        fprintf(stderr, "fsr-pack: the store %s is not a folder\n", opt.store.c_str());
        return 1;
    }
    // Held until the pack ends: from the choice of the id to the entry in afiles.tab no other pack
    // of this store picks the same id or writes the same temporary names.
    ArchiveStoreLock storeLock;
    std::string lockWhy;
    if (!storeLock.take(opt.store, &lockWhy)) {
        fprintf(stderr, "fsr-pack: %s\n", lockWhy.c_str());
        return 1;
    }
    if (!idGiven) {
        opt.archiveFileId = NextFreeArchiveFileId(opt.store);
        if (opt.archiveFileId == 0) {
            fprintf(stderr, "fsr-pack: cannot find a free archive file id in %s: %s\n", opt.store.c_str(),
                    errno ? strerror(errno) : "every id is taken");
            return 1;
        }
    }
    // The older format is for trees only.
    if (opt.formatVersion != ARCHIVE_FORMAT_VERSION && (pieces || !db2Logs.empty() || interleaveChunks)) return usage();
    if (!db2Logs.empty()) {
        if (pieces || interleaveChunks) return usage();
        return packDb2Logs(opt, table, db2Logs, narrowHeaders, trees) ? 0 : 1;
    }
    if (pieces) {
        if (interleaveChunks || (!pieceName.empty() && trees.size() != 1)) return usage();
        if (!pieceName.empty() && !sybaseDump.empty()) return usage();
        if (0xffffffffULL - opt.archiveFileId < trees.size()) return usage();
        if (!sybaseDump.empty()) {
            const std::vector<std::string> names = sybaseStripeNames(sybaseDump, trees.size());
            for (size_t i = 0; i < trees.size(); ++i) {
                ArchiveWriterOptions one = opt;
                one.archiveFileId = opt.archiveFileId + static_cast<uint32_t>(i);
                if (!packPieces(one, table, {trees[i]}, names[i])) return 1;
            }
            return 0;
        }
        return packPieces(opt, table, trees, pieceName) ? 0 : 1;
    }
    if (interleaveChunks == 0) return packTrees(opt, trees) ? 0 : 1;

    // The members and the stream's chunks take consecutive archive-file ids.
    if (0xffffffffULL - opt.archiveFileId < trees.size() + interleaveChunks) return usage();
    InterleaveOptions inter;
    inter.store = opt.store;
    inter.chunks = static_cast<size_t>(interleaveChunks);
    for (size_t i = 0; i < trees.size(); ++i) {
        ArchiveWriterOptions one = opt;
        one.archiveFileId = opt.archiveFileId + static_cast<uint32_t>(i);
        if (!packTrees(one, {trees[i]})) return 1;
        inter.members.push_back(one.archiveFileId);
    }
    inter.firstStreamId = opt.archiveFileId + static_cast<uint32_t>(trees.size());
    std::vector<InterleaveChunk> plan;
    std::string why;
    if (!WriteInterleavedStream(inter, &plan, &why)) {
        fprintf(stderr, "fsr-pack: %s\n", why.c_str());
        return 1;
    }
    for (const InterleaveChunk& c : plan) {
        printf("chunk %lld: archive file %u", static_cast<long long>(c.chunkId), c.streamId);
        for (uint32_t id : c.endingHere) printf(", archive file %u ends", id);
        printf("\n");
    }
    return 0;
}
