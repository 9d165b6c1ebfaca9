// Share auto-mount: which shares a job mounts, the manager that mounts them, and the mounts and
// unmounts of the source-path shares and the destination share.
//
// The source shares and the destination share are independent: a job that asks for both gets
// both mounted (the destination at the parameters, the sources after the last source path) and
// both unmounted at the end.
#include <regex.h>

#include <string>

#include "modes/clRestoreLibCompanion.h"

#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "FsrWipe.h"
#include "events/CLogWriterInterface.h"
#include "events/EvEvent.h"
#include "job/HBJobClient.h"
#include "shares/FileShareAutoMount.h"
#include "util/FXErrorUtil.h"

namespace {
// A macro, so that an error records the function and line that use it. Inside noManager and fail
// that is the helper itself, which is why MountShares and UnmountShares push their own location on
// top.
#define FSR_HERE FXCodeLocation(__FILE__, __func__, __LINE__)

const int kVolType = FileShareAutoMount::AUTO_MOUNT_VOL_TYPE;

// The shared answer of the mount and unmount steps when their flag asks for work but
// m_autoMountMgr is null, for example after a failed allocation in CreateAutoMountMgr.
CTqError noManager() { return FXErrorUtil::ErrorWin32(FSR_HERE, 0x65b, "AutoMount Manager has not been instantiated"); }

// True for "C:" and "C:\data", false for "C:/data", "C:data" and "/mnt/c". The four backslashes in
// the source reach regcomp as two, which match one. A pattern that does not compile counts as no
// match.
bool isWindowsDrivePath(const char* path) {
    regex_t re;
    if (regcomp(&re, "^[A-Za-z]:$|^[A-Za-z]:\\\\.*", REG_EXTENDED | REG_NOSUB) != 0) return false;
    const bool match = regexec(&re, path, 0, nullptr, 0) == 0;
    regfree(&re);
    return match;
}

// Pushes a text onto an error, logs it and returns it.
CTqError fail(CTqError e, const std::string& text) {
    // The callers build the text from the error before this push, so it quotes the error as it was
    // then.
    e.Push(FSR_HERE, "%s", text.c_str());
    FSR_LOG(-1, "%s: %s", "FclRestoreUNIX", e.AsString().c_str());
    return e;
}
}  // namespace

// Decides from the job's parameters whether the destination is a share to mount; MountDestPath and
// UnmountDestPath do nothing while the flag is false. It is cleared first, so a call without
// parameters, a given destination or a path also takes back an earlier yes.
void FclRestoreUNIX::SetAutoMountDestShare(FSRSetParams* params) {
    m_autoMountDestShare = false;
    if (!params || !(params->options & FSR_OPT_DEST_GIVEN) || !params->destPath) return;
    // A drive path such as "D:\restore" is ruled out here, before the conversion gets to judge it.
    if (isWindowsDrivePath(params->destPath)) return;
    std::string scan;
    // Only the success of the conversion counts; the converted text is dropped, and the mount and
    // unmount steps convert again for themselves.
    if (!FileShareAutoMount::convertMountToScanFormat(params->destPath, scan).IsError()) m_autoMountDestShare = true;
}

// Replaces the manager of an earlier call. SetAutoMountOptions may come before or after: options
// stored before go in through the constructor, later ones are handed to the living manager.
CTqError FclRestoreUNIX::CreateAutoMountMgr(unsigned long fleetNumber, unsigned long appNumber, long long jobId,
                                            const std::string& mountFolder) {
    delete m_autoMountMgr;
    // With nothrow a failed allocation gives null instead of an exception. The old manager is
    // already gone by then, so later mounts answer with noManager's error.
    m_autoMountMgr =
        new (std::nothrow) FileShareAutoMountManager(fleetNumber, appNumber, jobId, mountFolder, m_autoMountOptions);
    if (!m_autoMountMgr)
        return FXErrorUtil::ErrorErrNo(FSR_HERE, 12,
                                       "Failed to instantiate FileShareAutoMountManager, Memory Error!!!");
    // A mount still running when the job stops is given up.
    FclRestore* session = m_restore;
    // The check holds the bare session pointer, so the session must live as long as the manager
    // may call it. Without a session it answers false and no stop is ever asked for.
    m_autoMountMgr->setStopCheck([session] { return session && session->processStopRequested(); });
    // The options are logged in redacted form only, because they may hold a password.
    FSR_LOG(0,
            "FileShareAutoMountManager Instantiated ulFleetId %ld ulApplicationNumber %ld llJobId %lld "
            "sAutoMountDir [%s] sAutoMountOptions [%s]",
            static_cast<long>(fleetNumber), static_cast<long>(appNumber), jobId, mountFolder.c_str(),
            FileShareAutoMountManager::RedactedOptions(m_autoMountOptions).c_str());
    return CTqError::Success();
}

void FclRestoreUNIX::SetAutoMountOptions(const std::string& opts) {
    // The options may carry a share password: the old text is wiped before it is replaced.
    FsrWipeString(m_autoMountOptions);
    m_autoMountOptions = opts;
    // An existing manager got its options when it was made, so a change has to be passed on;
    // without one, the field keeps them for CreateAutoMountMgr.
    if (m_autoMountMgr) m_autoMountMgr->SetAutoMountOptions(m_autoMountOptions);
}

// Mounts the sources first and the destination only when they gave no error. Each step tests its
// own flag, so the kind that is not wanted drops out with success.
CTqError FclRestoreUNIX::MountShares(const FSRSrcPath* paths, int count, const char* destDir,
                                     HBRstJobClient* jobClient) {
    if (!m_autoMountShare && !m_autoMountDestShare) return CTqError::Success();
    if (!m_autoMountMgr) return noManager();
    CTqError e = MountSrcPaths(paths, count, jobClient);
    if (!e.IsError()) e = MountDestPath(destDir);
    // Whatever was mounted (even part of it) is in the table from now on.
    m_mountTable.forget();
    if (e.IsError()) e.Push(FSR_HERE);
    return e;
}

// With a manager present, this fails only when not one path ends up on a mounted share: if one of
// three paths fails, the answer is still success and the failure shows in the log.
CTqError FclRestoreUNIX::MountSrcPaths(const FSRSrcPath* paths, int count, HBRstJobClient* jobClient) {
    if (!paths || count <= 0 || !m_autoMountShare) return CTqError::Success();
    if (!m_autoMountMgr) return noManager();
    int mounted = 0;
    for (int i = 0; i < count; ++i) {
        if (!paths[i].path) continue;
        const char* path = paths[i].path;
        CTqError e = m_autoMountMgr->mountPath(kVolType, path);
        if (e.IsError()) {
            FSR_LOG(-1, "Error in mounting the srcPath [%s]. Error=[%s].", path, e.AsString().c_str());
            // The failure reaches the job client and the major event only when a job client was
            // passed. Either way the path goes on to the lookup below.
            if (jobClient) {
                *jobClient << path << e.AsString();
                EvEvent* ev = m_restore ? m_restore->getEvent() : nullptr;
                if (ev) {
                    *ev << path << e.AsString();
                    ev->MajorEvent(FSR_ERR_AUTOMOUNT_SRC, 0, 0);
                }
            }
        }
        // An earlier path may have mounted this path's share: what counts is that it is there.
        std::string share, location;
        CTqError found = m_autoMountMgr->getMountedShareFromPath(share, location, path);
        if (found.IsError()) {
            FSR_LOG(-1, "Successfully Mounted srcPath [%s] but failed to retrieve mounted location. Error=[%s].", path,
                    found.AsString().c_str());
            continue;
        }
        FSR_LOG(0, "Successfully Mounted srcPath [%s] using share [%s] to [%s].", path, share.c_str(),
                location.c_str());
        ++mounted;
    }
    // Entries with a null path are skipped uncounted, so a list that holds nothing else ends here
    // too.
    if (mounted == 0)
        return FXErrorUtil::ErrorWin32(FSR_HERE, 0x65b, "AutoMount Manager failed to mount all source paths");
    return CTqError::Success();
}

// Stricter than the sources: there is one path, and the first failure in conversion, mount or
// lookup is returned.
CTqError FclRestoreUNIX::MountDestPath(const char* destDir) {
    if (!m_autoMountDestShare || !destDir) return CTqError::Success();
    if (!m_autoMountMgr) return noManager();
    std::string scan;
    CTqError e = FileShareAutoMount::convertMountToScanFormat(destDir, scan);
    if (e.IsError())
        return fail(e, "Error in converting the destDir to scan format [" + std::string(destDir) + "]. Error=[" +
                           e.AsString() + "].");
    // The manager gets the converted form, not destDir itself; UnmountDestPath finds the mount by
    // running m_destDirOrig through the same conversion.
    e = m_autoMountMgr->mountPath(kVolType, scan);
    if (e.IsError()) return fail(e, "Error in mounting the destDir [" + scan + "]. Error=[" + e.AsString() + "].");
    std::string share, location;
    e = m_autoMountMgr->getMountedShareFromPath(share, location, scan);
    if (e.IsError())
        return fail(e, "Successfully Mounted destDir [" + std::string(destDir) + "][" + scan +
                           "] but failed to retrieve mounted location. Error=[" + e.AsString() + "].");
    FSR_LOG(0, "Successfully Mounted destDir [%s] using share [%s] to location [%s].", destDir, share.c_str(),
            location.c_str());
    return CTqError::Success();
}

CTqError FclRestoreUNIX::UnmountShares(const FSRSrcPath* paths, int count) {
    if (!m_autoMountShare && !m_autoMountDestShare) return CTqError::Success();
    if (!m_autoMountMgr) return noManager();
    // Both kinds are tried; the first error is the answer.
    CTqError e = UnmountSrcPaths(paths, count);
    CTqError d = UnmountDestPath();
    m_mountTable.forget();
    // A source error takes precedence; a destination error that is dropped here was already logged
    // by fail.
    if (!e.IsError()) e = d;
    if (e.IsError()) e.Push(FSR_HERE);
    return e;
}

// Goes on through the list after a failure, so that one bad path does not leave the later ones
// mounted, and returns the first error.
CTqError FclRestoreUNIX::UnmountSrcPaths(const FSRSrcPath* paths, int count) {
    if (!m_autoMountShare) return CTqError::Success();
    if (!m_autoMountMgr) return noManager();
    CTqError first;
    for (int i = 0; paths && i < count; ++i) {
        if (!paths[i].path) continue;
        FSR_LOG(0, "Unmounting [%s]", paths[i].path);
        CTqError e = m_autoMountMgr->unmountPath(kVolType, paths[i].path);
        if (!e.IsError()) continue;
        FSR_LOG(-1, "Could not unmount the srcPath [%s], may already be unmounted. Error=[%s].", paths[i].path,
                e.AsString().c_str());
        if (!first.IsError()) first = e;
    }
    return first;
}

CTqError FclRestoreUNIX::UnmountDestPath() {
    if (!m_autoMountDestShare) return CTqError::Success();
    if (!m_autoMountMgr) return noManager();
    std::string scan;
    CTqError e = FileShareAutoMount::convertMountToScanFormat(m_destDirOrig, scan);
    if (e.IsError())
        return fail(
            e, "Error in converting the destDir to scan format [" + m_destDirOrig + "]. Error=[" + e.AsString() + "].");
    std::string share, location;
    // The lookup comes before the unmount because the closing log line needs the share and
    // location. If it fails, the unmount is not tried.
    e = m_autoMountMgr->getMountedShareFromPath(share, location, scan);
    if (e.IsError())
        return fail(e, "Trying to Unmount destDir [" + m_destDirOrig + "][" + scan +
                           "] but failed to retrieve mounted location. Error=[" + e.AsString() + "].");
    e = m_autoMountMgr->unmountPath(kVolType, scan);
    if (e.IsError()) return fail(e, "Error in unmounting the destDir [" + scan + "]. Error=[" + e.AsString() + "].");
    FSR_LOG(0, "Successfully Unmounted destDir [%s] using share [%s] from location [%s].", m_destDirOrig.c_str(),
            share.c_str(), location.c_str());
    return CTqError::Success();
}
