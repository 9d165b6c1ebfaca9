// fsr-pack: writes directory trees into one archive file of an archive store.
//
//   fsr-pack --store DIR [--archive-id N [--replace]] [--buffer-size BYTES] [--no-acls] TREE...
//
// Makes DIR/afile_N.fsra and its item index DIR/afile_N.fsri (format in
// platform/pipeline/ArchiveFormat.h). Without --archive-id, N is the next id after the highest in
// the store; an archive file already in the store is never overwritten unless --replace asks for
// it. Prints the number of items and bytes, and every item that could not be archived. Exit
// status 0 on success, 1 on a failure, 2 on wrong arguments.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pipeline/ArchiveWriter.h"

static int usage() {
    fprintf(stderr,
            "usage: fsr-pack --store DIR [--archive-id N [--replace]] [--buffer-size BYTES] [--no-acls] TREE...\n"
            "  --archive-id N  id of the new archive file (default: the next after the highest in the store)\n"
            "  --replace       overwrite archive file N when the store already holds it\n");
    return 2;
}

static bool parseNumber(const char* text, unsigned long long max, unsigned long long* out) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno || !end || *end || end == text || v > max) return false;
    *out = v;
    return true;
}

int main(int argc, char** argv) {
    ArchiveWriterOptions opt;
    opt.replace = false;
    bool idGiven = false;
    std::vector<std::string> trees;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        unsigned long long v = 0;
        if (a == "--store" && i + 1 < argc) {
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
    if (!idGiven) {
        opt.archiveFileId = NextFreeArchiveFileId(opt.store);
        if (opt.archiveFileId == 0) {
            fprintf(stderr, "fsr-pack: cannot find a free archive file id in %s: %s\n", opt.store.c_str(),
                    errno ? strerror(errno) : "every id is taken");
            return 1;
        }
    }
    ArchiveWriter writer(opt);
    bool ok = writer.begin();
    for (size_t i = 0; ok && i < trees.size(); ++i) ok = writer.addTree(trees[i]);
    ok = ok && writer.finish();
    for (const auto& w : writer.stats().warnings) fprintf(stderr, "fsr-pack: warning: %s\n", w.c_str());
    if (!ok) {
        fprintf(stderr, "fsr-pack: %s\n", writer.error().c_str());
        return 1;
    }
    // Items as a restore counts them: every name of a hard-link group is an item of its own.
    printf("archive file %u: %llu items, %llu data bytes, %llu hole bytes\n", opt.archiveFileId,
           static_cast<unsigned long long>(writer.stats().names),
           static_cast<unsigned long long>(writer.stats().dataBytes),
           static_cast<unsigned long long>(writer.stats().holeBytes));
    return 0;
}
