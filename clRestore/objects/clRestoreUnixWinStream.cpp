#include "objects/clRestoreUnixWinStream.h"

#include <cerrno>

#include "FsrMessageIds.h"
#include "objects/FsrJobView.h"
#include "modes/clRestoreLibStubKinds.h"
#include "objects/FsrObjectJob.h"
#include "events/CLogWriterInterface.h"

namespace {
const uint32_t kAttrReparsePoint = 0x400;
}  // namespace

FsRestoreWindowsFile::FsRestoreWindowsFile(RKFileHeader* header, FsrObjectJob* factory)
    : FsRestoreFile(header, factory), _streamFailed(false) {
    // Windows owners and permissions mean nothing here: root owns the file, with fixed bits (and
    // no set-id bit: the archive's owner is no Unix owner).
    _uid = 0;
    _gid = 0;
    _archivedOwner.unixOwner = false;
    const uint32_t bits = jobFacts().personalWorkstation ? 0777 : 0700;
    _mode = (_mode & ~0777u) | bits;

    if (!_isStub) return;
    int stubType = job().sourceStubType();
    if (stubType == kStubWindows || stubType == kStubWindowsInData) {
        if (_dev & kAttrReparsePoint) {
            _streamRestore.setStubdataStreamId(BACKUP_REPARSE_DATA);
            stubType = kStubWindows;
        } else {
            _streamRestore.setStubdataStreamId(BACKUP_DATA);
            stubType = kStubWindowsInData;
        }
        job().setSourceStubType(stubType);
    } else if (stubType == kStubCelerraCifs || stubType == kStubNas) {
        _streamRestore.setStubdataStreamId(BACKUP_DATA);
    }
}

FsRestoreWindowsFile::~FsRestoreWindowsFile() = default;

int FsRestoreWindowsFile::openObject() {
    int rc = FsRestoreFile::openObject();
    if (rc) _streamRestore.setHandle(_handle);
    return rc;
}

int FsRestoreWindowsFile::writeData(void* data, int length) {
    if (_dontRestore || _hardLink || _dontRestoreStubWithGUID) return 1;
    if (IsItemExtent()) return FsRestoreUnixObject::writeData(data, length);
    if (_streamFailed) return 0;
    if (length < 0) {
        // A length below zero is no stream data at all: the item cannot be trusted to be whole.
        FSR_LOG(-1, "Negative data length %d for file '%s'", length, _filename.c_str());
        _streamFailed = true;
        refuseData();
        return 0;
    }
    int rc = _streamRestore.parse(static_cast<const char*>(data), static_cast<unsigned int>(length));
    if (rc < 0 || _streamRestore.didWriteFail()) {
        _streamFailed = true;
        FSR_LOG(0, "WinStreamParser::parse fail for file '%s'", _filename.c_str());
        // The file is never put in place: what the stream wrote of it is not the item.
        handleError(_streamRestore.didWriteFail() ? _streamRestore.getLastError() : -1);
        return 0;
    }
    return 1;
}

int FsRestoreWindowsFile::closeObject() {
    if (!_streamRestore.getStubData().empty()) _stubData = _streamRestore.getStubData();
    return FsRestoreFile::closeObject();
}
