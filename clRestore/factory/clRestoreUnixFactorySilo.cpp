// Silo items: restored below the mount path that serves the item's mount-path id on this host, as
// the storage-manager client library (loaded at run time) tells.

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "FsrRecords.h"
#include "factory/clRestoreUnixFactory.h"
#include "factory/clRestoreUnixFactoryLog.h"
#include "db/HBClient.h"

using namespace fsrfactory;

namespace {

const char* const kSiloLibrary = "libHBMMclientAPI.so";
const char* const kSiloFunction = "getMMClientApiMountPathInfo22";

// dlsym returns an untyped pointer, so the compiler cannot check this signature against the
// library. It must match the function named above exactly.
typedef int (*MountPathInfoFn)(unsigned long long mountPathId, unsigned long long clientId, unsigned long long volumeId,
                               const char* fleetGuid, char** mountPath);

// The text after the first marker up to the next '/' (or the end); null without the marker.
const char* valueAfter(const char* path, const char* marker, size_t& len) {
    const char* p = path ? strstr(path, marker) : nullptr;
    if (!p) return nullptr;
    // Skips the marker itself. For "FLEET_AB12/V_7" and marker "FLEET_", the result points at
    // "AB12/V_7" with len 4; the value is not terminated there, so callers must use len.
    p += strlen(marker);
    const char* end = strchr(p, '/');
    len = end ? static_cast<size_t>(end - p) : strlen(p);
    return p;
}

}  // namespace

// Copies n bytes and adds the terminator, so src need not end at n. The caller owns the copy and
// releases it with free(); *out is null when the allocation fails.
void AllocAndSet(char** out, char* src, unsigned long n) {
    char* copy = static_cast<char*>(malloc(n + 1));
    if (!copy) {
        *out = nullptr;
        return;
    }
    memcpy(copy, src, n);
    copy[n] = '\0';
    *out = copy;
}

std::string getFleetGUID(char* path) {
    size_t len = 0;
    const char* v = valueAfter(path, "FLEET_", len);
    return v ? std::string(v, len) : std::string();
}

// Gives 37 for a path holding "V_37/", and 0 when the marker is absent, the copy fails or the text
// does not start with a number.
unsigned long getVolumeId(char* path) {
    size_t len = 0;
    const char* v = valueAfter(path, "V_", len);
    if (!v) return 0;
    char* text = nullptr;
    AllocAndSet(&text, const_cast<char*>(v), len);
    unsigned long id = text ? strtoul(text, nullptr, 10) : 0;
    free(text);
    return id;
}

// Splits "x/MPATHID_12/V_3/f" into the id 12 and the rest "V_3/f", which the caller must free.
// Without the marker or a slash after the id it returns 0 and leaves *rest untouched, so the
// caller has to set it to null first.
unsigned long getMountPathId(char* path, char** rest) {
    const char* p = path ? strstr(path, "MPATHID_") : nullptr;
    if (!p) return 0;
    p += strlen("MPATHID_");
    const char* slash = strchr(p, '/');
    if (!slash) return 0;
    char* text = nullptr;
    AllocAndSet(&text, const_cast<char*>(p), static_cast<unsigned long>(slash - p));
    unsigned long id = text ? strtoul(text, nullptr, 10) : 0;
    free(text);
    AllocAndSet(rest, const_cast<char*>(slash + 1), strlen(slash + 1));
    return id;
}

// toPath is written only at the very end, so each false return leaves it as it was.
bool FsRestoreUnixObjectsFactory::translateSiloPathname(std::string& toPath, const std::string& fromPath) {
    HBClient client(m_facts.destClientName.c_str(), 1, 0);
    unsigned long long clientId = 0;
    if (client.getClientId(clientId, nullptr) != 0) {
        FSR_LOG(LOG_ERR, "Error in getting the client id");
        return false;
    }
    // The parsers look for '/' as the end of a value, so backslashes have to be turned before any
    // of them runs.
    std::string work = fromPath;
    for (char& c : work)
        if (c == '\\') c = '/';
    char* rest = nullptr;
    unsigned long mountPathId = getMountPathId(&work[0], &rest);
    std::string remainder = rest ? rest : "";
    free(rest);
    FSR_LOG(2, "Silo restore: fileHdr path [%s], mountPathId = %ld,vol = [%lu]", work.c_str(),
            static_cast<long>(mountPathId), getVolumeId(&work[0]));
    if (!m_siloCache) {
        m_siloCache = new (std::nothrow) std::map<unsigned long, CpMMSMountpathInfo>();
        if (!m_siloCache) return false;
    }

    // The library is asked once per mount path id. Failures are not stored, so the next item with
    // the same id asks again.
    auto it = m_siloCache->find(mountPathId);
    if (it != m_siloCache->end()) {
        FSR_LOG(2, "Silo restore: cached mountPathId %lu", mountPathId);
    } else {
        void* lib = dlopen(kSiloLibrary, RTLD_LAZY);
        if (!lib) {
            FSR_LOG(LOG_ERR, "Silo restore: Unable to load the library %s", kSiloLibrary);
            return false;
        }
        // The new handle is opened before the old one is closed, so the loader's reference count
        // does not drop to zero in between, and just one handle is kept.
        if (m_siloLib) dlclose(m_siloLib);
        m_siloLib = lib;
        MountPathInfoFn fn = reinterpret_cast<MountPathInfoFn>(dlsym(lib, kSiloFunction));
        if (!fn) {
            FSR_LOG(LOG_ERR, "Silo restore: Unable to get address for the function %s", kSiloFunction);
            return false;
        }
        unsigned long volumeId = getVolumeId(&work[0]);
        std::string guid = getFleetGUID(&work[0]);
        FSR_LOG(2, "Silo restore: getFleetGUID [%s]", guid.c_str());
        char* mountPath = nullptr;
        int rc = fn(mountPathId, clientId, volumeId, guid.c_str(), &mountPath);
        // A null or empty path is refused even when the return code is not 1, since it would
        // otherwise give a path starting at the root.
        if (rc == 1 || !mountPath || !*mountPath) {
            FSR_LOG(LOG_ERR, "Silo restore: %s failed for path [%s]", kSiloFunction, work.c_str());
            return false;
        }
        CpMMSMountpathInfo info(static_cast<int32_t>(mountPathId), std::string(mountPath) + "/" + "HB_MAGNETIC");
        it = m_siloCache->emplace(mountPathId, info).first;
    }
    // With mount path "/mp1" and remainder "V_3/f" this gives "/mp1/HB_MAGNETIC/V_3/f".
    std::string out = it->second.mountPath + "/" + remainder;
    for (char& c : out)
        if (c == '\\') c = '/';
    // Checks the joined path after its separators are unified and before the caller's string is
    // changed.
    refuseDotDot(out, "silo path");
    FSR_LOG(2, "Silo restore: cpminfo.path [%s] translated to path [%s]", it->second.mountPath.c_str(), out.c_str());
    toPath = out;
    return true;
}
