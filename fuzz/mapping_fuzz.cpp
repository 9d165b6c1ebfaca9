// The mapping file on its own: the input is the file; it is loaded into an out-of-place factory
// and a few archived paths are looked up through it. A lookup may refuse a path (an exception the
// engine catches per item); nothing else may go wrong.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "FuzzScratch.h"
#include "FsrRecords.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "factory/clRestoreUnixFactory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzBoundedLog();
    const std::string path = FuzzScratchRoot() + "/map";
    if (!FuzzWriteFile(path, data, size)) return 0;
    FSRSrcPath* table = static_cast<FSRSrcPath*>(calloc(1, sizeof(FSRSrcPath)));
    table[0].path = strdup("/");
    std::unique_ptr<FsRestoreUnixObjectsFactory> f(
        new FsRestoreUnixObjectsFactory(nullptr, table, 1, const_cast<char*>("/r"), 0x8, nullptr));
    f->setMappingFile(path);
    f->InsertInToMap();
    static const char* const kPaths[] = {"/", "/a", "/a/b", "/data/db/x", "/a/../b", "/x/y/z/"};
    for (const char* p : kPaths) {
        std::string from = p, to;
        try {
            f->getMappingPath(to, from);
        } catch (const ClExceptError&) {}
    }
    return 0;
}
