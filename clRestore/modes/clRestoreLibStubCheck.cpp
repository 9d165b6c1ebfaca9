// The cross-platform stub check: an HSM stub backed up on another operating-system family is
// restored from the stream its source kept the stub data in.
#include <string>

#include "modes/clRestoreLibCompanion.h"
#include "modes/clRestoreLibStubKinds.h"

#include "config/HBPlatformInfo.h"
#include "db/ConfigApps.h"
#include "db/HBClient.h"
#include "events/CLogWriterInterface.h"
#include "options/EvTask.h"

namespace {
// None of these three ids falls in isUnixOsId's ranges, so testing for Unix first does not hide
// them.
const int kOsBluearc = 29;
const int kOsNasFiler = 16;
const int kOsCelerra = 17;
const unsigned long long kAppTypeFileSystem = 33;

// The ranges include both ends: 83 and 85 are Unix ids, 84 between them is not. The unknown id 0
// is in no range.
bool isUnixOsId(int id) {
    static const struct {
        int low, high;
    } kUnix[] = {{6, 7},   {14, 15}, {20, 20}, {22, 23}, {25, 26},   {28, 28},  {30, 30},
                 {33, 33}, {36, 36}, {38, 38}, {40, 40}, {42, 44},   {47, 47},  {49, 54},
                 {57, 61}, {68, 83}, {85, 92}, {95, 98}, {100, 115}, {201, 207}};
    for (const auto& r : kUnix)
        if (id >= r.low && id <= r.high) return true;
    return false;
}

// The client's operating-system id; 0 when it cannot be had.
int osIdOf(unsigned long long clientId) {
    HBClient client(std::to_string(clientId).c_str(), HBClient::kById, 0);
    int id = 0;
    return client.getOperatingSystemId(id) == 0 ? id : 0;
}
}  // namespace

// Works out once per object whether stubs need the check and which kind the source made. It only
// ever clears m_doCrossPlatformStubCheck and never sets it, so the check stays on only if the flag
// was on before. The early returns leave m_sourceStubType untouched.
void FclRestoreUNIX::InitializeCrossPlatformStubCheckParams() {
    if (m_stubCheckInitialized) return;
    // Set before the work, so that every early return below is final and the lookups are not
    // repeated for each stub.
    m_stubCheckInitialized = true;

    HBPlatformInfo info;
    unsigned long long disabled = 0;
    // A non-zero answer from getNumber means the setting was found; a setting that is present but
    // 0 leaves the check on.
    if (info.getNumber("FileSystemAgent", "nDisableCrossPlatformStubRestoreCheck", &disabled) != 0 && disabled != 0) {
        FSR_LOG(0, "Cross platform stub check is disabled via regkey");
        m_doCrossPlatformStubCheck = false;
        return;
    }
    const FSRInitDataVer2* v2 = m_restore ? m_restore->getInitDataVer2() : nullptr;
    // Past this test m_restore cannot be null, which the later use of it without a test relies on.
    if (!v2) {
        FSR_LOG(0, "Cross platform stub check is disabled. No restore init data v2 found");
        m_doCrossPlatformStubCheck = false;
        return;
    }
    unsigned long long srcClientId = v2->srcClientId;
    const unsigned long long destClientId = v2->destClientId;
    // The version-2 data may lack the source client; the restore task is then asked, and if that
    // fails too the id stays 0, for unknown.
    if (srcClientId == 0) {
        const FSRInitData* init = m_restore->getInitData();
        if (!init) {
            FSR_LOG(0, "Cross platform stub check is disabled. No restore init data found");
            m_doCrossPlatformStubCheck = false;
            return;
        }
        EvRstTask task(static_cast<long long>(init->jobId));
        if (task.getSourceClientId(srcClientId) != 0) srcClientId = 0;
    }
    // Two unknown clients, both 0, also count as the same machine and end the check.
    if (destClientId == srcClientId) {
        FSR_LOG(0, "Same machine restore. Cross platform stub check will not be done");
        m_doCrossPlatformStubCheck = false;
        return;
    }
    const int srcOs = srcClientId != 0 ? osIdOf(srcClientId) : 0;
    const int destOs = destClientId != 0 ? osIdOf(destClientId) : 0;
    FSR_LOG(0, "Source Client Id=[%ld], Destination Client Id=[%lu], SrcOSID=[%d], DestOSID=[%d]",
            static_cast<long>(srcClientId), static_cast<unsigned long>(destClientId), srcOs, destOs);
    // Ids are compared, not families: sources 30 and destination 36 are both Unix but differ, so
    // the check stays on. Two unknown systems are equal at 0 and end here, while a known source
    // with an unknown destination goes on.
    if (srcOs == destOs) {
        FSR_LOG(0, "Source and Destination os id %d is same. Stub conversion check will not be done", srcOs);
        m_doCrossPlatformStubCheck = false;
        return;
    }
    // A source whose system is not known says nothing about its stubs: guessing a kind would pick
    // the wrong stream for every stub of the job.
    if (srcOs == 0) {
        FSR_LOG(0, "Source client os id is unknown. Cross platform stub check will not be done");
        m_doCrossPlatformStubCheck = false;
        return;
    }

    if (isUnixOsId(srcOs)) {
        FSR_LOG(0, "Source client is Unix");
        m_sourceStubType = kStubUnix;
    } else if (srcOs == kOsBluearc) {
        FSR_LOG(0, "Source client is Bluearc");
        m_sourceStubType = kStubNas;
    } else if (srcOs == kOsNasFiler) {
        FSR_LOG(0, "Source client is NAS");
        m_sourceStubType = kStubNas;
    } else if (srcOs == kOsCelerra) {
        std::string cifsPath;
        ApplicationTypeFS app(srcClientId, kAppTypeFileSystem);
        app.getCeleraCIFSpath(cifsPath);
        // Only the path decides: when none comes back, for whatever reason, the source is treated
        // as NAS.
        if (cifsPath.empty()) {
            FSR_LOG(0, "Source client is Celerra DMNas");
            m_sourceStubType = kStubNas;
        } else {
            FSR_LOG(0, "Source client is Celerra");
            m_sourceStubType = kStubCelerraCifs;
        }
    } else {
        // An id that is on no list is settled by the client's NAS flag. If the flag cannot be read
        // it counts as not set, which makes Windows the default kind.
        HBClient client(std::to_string(srcClientId).c_str(), HBClient::kById, 0);
        bool isNas = false;
        if (client.isNASClient(isNas) != 0) isNas = false;
        if (isNas) {
            FSR_LOG(0, "Source client is NAS");
            m_sourceStubType = kStubNas;
        } else {
            FSR_LOG(0, "Source client is Windows");
            m_sourceStubType = kStubWindows;
        }
    }
}

// The decision about the clients is made once, but m_dontRestoreData is read on each call, so a
// later change of it still takes effect.
bool FclRestoreUNIX::IsDoCrossPlatformStubCheck() {
    InitializeCrossPlatformStubCheckParams();
    return m_doCrossPlatformStubCheck && !m_dontRestoreData;
}

// Runs the same set-up, so it may be called before IsDoCrossPlatformStubCheck. When the set-up
// ended early, the value is whatever the field held before.
int FclRestoreUNIX::GetSourceStubType() {
    InitializeCrossPlatformStubCheckParams();
    return m_sourceStubType;
}
