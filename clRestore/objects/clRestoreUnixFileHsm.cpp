// FsRestoreFile on a file system managed by the HSM library: transparent write access at open,
// and at close the transparent close, the finishing of a transparently written file and the
// writing of a stub item's stub data.
#include <fcntl.h>

#include <cstdint>
#include <vector>

#include "FsrFd.h"
#include "FsrMessageIds.h"
#include "objects/FsrJobView.h"
#include "objects/FsrObjectJob.h"
#include "objects/clRestoreUnixFile.h"
#include "objects/clRestoreUnixObjectInternal.h"
#include "events/CLogWriterInterface.h"
#include "hsm/RKHSMLowLevel.h"

namespace {
// The HSM library's "not managed here" answers of a refused transparent open.
const int kHsmNotManaged = 4;
const int kHsmNotAStub = 6;
}  // namespace

int FsRestoreFile::openTransparentHsm() {
    std::string parent = FsrParentPath(_filename);
    _hsmLowLevel = _hsmCtx ? _hsmCtx->getByFileName(parent.c_str()) : nullptr;
    if (!_hsmLowLevel) {
        FSR_LOG(1, "Error creating DMR object for %s, Probably we are not supporting it as DMR now.", parent.c_str());
        return 0;
    }
    if (_hsmLowLevel->isDirManaged(parent.c_str()) < 1 || _hsmLowLevel->isFileManaged(_filename.c_str()) < 1) return 0;
    if (_hsmLowLevel->openTransparent(_filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_LARGEFILE, 0600) == 0)
        return 1;
    int last = _hsmLowLevel->getLastErrno();
    if ((last == kHsmNotAStub && !_isStub) || last == kHsmNotManaged) return 0;
    FSR_LOG(1, "Failed to get transparent access to file \"%s\": %s", _filename.c_str(),
            _hsmLowLevel->getLastError().c_str());
    setErr(FSR_ERR_CREATE);
    return -1;
}

bool FsRestoreFile::finishHsm() {
    // The item's own descriptor, kept from its close: the stub steps change the item through it
    // and never by name (a folder on the way may have been swapped for a link since).
    FsrFd item(_hsmFd);
    _hsmFd = -1;
    if (!_transparentAccess && !_isStub) {
        // A file written whole in place over a stub is no longer one.
        if (item.fd >= 0 && _hsmCtx) {
            _hsmLowLevel = _hsmCtx->getByFileName(_filename.c_str());
            if (_hsmLowLevel && _hsmLowLevel->clearStub(item.fd) < 0) {
                FSR_LOG(1, "%s", _hsmLowLevel->getLastError().c_str());
                setErr(FSR_ERR_CLOSE_STEP);
                return false;
            }
        }
        // Neither a stub nor transparent access: the item needs no stub object (only the log says
        // when there would have been none).
        if (!_hsmCtx || _filename.empty())
            FSR_LOG(1, "Error creating DMR object for %s, Probably we are not supporting as DMR now.",
                    _filename.c_str());
        return true;
    }
    // A staged stub got its stub state before it took its name.
    if (_stubStateWritten) return true;
    if (!_transparentAccess) return writeStubStateThrough(item.fd);
    _hsmLowLevel = _hsmCtx ? _hsmCtx->getByFileName(_filename.c_str()) : nullptr;
    if (!_hsmLowLevel)
        FSR_LOG(1, "Error creating DMR object for %s, Probably we are not supporting as DMR now.", _filename.c_str());
    if (_hsmLowLevel && _hsmLowLevel->closeTransparent() < 0) {
        FSR_LOG(1, "Error [%s] while closing [%s] (base class)", _hsmLowLevel->getLastError().c_str(),
                _filename.c_str());
        setErr(FSR_ERR_CLOSE_STEP);
        return false;
    }
    if (!_isStub && _hsmLowLevel) {
        unsigned long code = getErr();
        std::vector<uint64_t> values;
        if (_hsmLowLevel->finishTransparentWrite(_filename.c_str(), code == 0 || code == FSR_CODE_NOT_RECORDED,
                                                 values) != 0) {
            FSR_LOG(1, "%s", _hsmLowLevel->getLastError().c_str());
            setErr(FSR_ERR_CLOSE_STEP);
            return false;
        }
    }
    // A transparently written stub has no descriptor of its own: its stub is not written by name.
    if (_hsmLowLevel && _isStub) return writeStubStateThrough(-1);
    return true;
}
