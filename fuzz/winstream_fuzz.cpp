// The Windows backup-stream parser on its own: the input is cut into buffers at points the input
// itself chooses (the parser must keep its place across any cut), and the restoring parser writes
// into an anonymous file.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "objects/winStreamParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte picks the cut length (1..256), so headers and names split anywhere.
    if (size == 0) return 0;
    const size_t cut = size_t(data[0]) + 1;
    ++data;
    --size;
    int fd = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    WinStreamRestore parser;
    parser.setHandle(fd);
    parser.setStubdataStreamId(BACKUP_SPARSE_BLOCK);
    for (size_t at = 0; at < size;) {
        const size_t n = size - at < cut ? size - at : cut;
        parser.parse(reinterpret_cast<const char*>(data + at), static_cast<unsigned>(n));
        at += n;
    }
    ::close(fd);
    WinStreamRestoreFSDM fsdm;
    std::vector<char> out;
    fsdm.getBackupData(reinterpret_cast<const char*>(data), static_cast<unsigned>(size), out);
    return 0;
}
