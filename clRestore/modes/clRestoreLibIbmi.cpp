// IBM i library-system paths: the QSYS.LIB tree at the root or inside an auxiliary storage pool.
#include <string>
#include <vector>

#include "modes/clRestoreLibCompanion.h"

#include "events/CLogWriterInterface.h"
#include "util/FXPath.h"
#include "util/FXString.h"

namespace {
// Judges paths by the position of the QSYS.LIB component and by how many components follow it.
// Both checks and stripPathLevlel work on the same split, in which an absolute path has an empty
// component 0. The FclRestore versions forward to the companion and answer false or an empty
// string without one.
const char kQsys[] = "QSYS.LIB";

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    FXString::Split(path, "/", parts, 1);
    return parts;
}

// Ignores case, unlike the exact comparison used for QSYS.LIB.
bool isLibrary(const std::string& component) { return FXString::MatchRightNoCase(component, ".LIB"); }
}  // namespace

bool FclRestoreUNIX::isValidIASPPath(const std::string& path) {
    const std::vector<std::string> parts = components(path);
    const bool ok = parts.size() > 2 && parts[2] == kQsys;
    FSR_LOG(3, "%s %s", "::isValidIASPPath()", ok ? "true" : "false");
    return ok;
}

bool FclRestoreUNIX::isValidQSYSPath(const std::string& path) {
    const std::vector<std::string> parts = components(path);
    const size_t n = parts.size();
    FSR_LOG(3, "strPath [%s] elements.size()[%zu]", path.c_str(), n);
    int q;
    // q is the index of QSYS.LIB: 1 at the root, 2 when one component such as a pool name comes
    // before it.
    if (n >= 2 && parts[1] == kQsys) {
        q = 1;
    } else if (n >= 3 && parts[2] == kQsys) {
        q = 2;
    } else {
        FSR_LOG(3, "Not a library path");
        return false;
    }
    FSR_LOG(3, "iQSYSIdx[%d]", q);
    const size_t uq = static_cast<size_t>(q);
    if ((uq + 1 < n && parts[uq + 1] == kQsys) || (uq + 2 < n && parts[uq + 2] == kQsys)) {
        FSR_LOG(3, "/QSYS.LIB/QSYS.LIB or /IASP/QSYS.LIB/QSYS.LIB or /QSYS.LIB/IASP/QSYS.LIB");
        return false;
    }
    if (n - 1 == uq) {
        FSR_LOG(3, "/QSYS.LIB or /IASP/QSYS.LIB");
        return true;
    }
    if (n >= uq + 3 && isLibrary(parts[uq + 1]) && isLibrary(parts[uq + 2])) {
        FSR_LOG(3, "/QSYS.LIB/ABC.LIB/ABC.LIB or /IASP/QSYS.LIB/ABC.LIB/ABC.LIB");
        return false;
    }
    // At least one component follows QSYS.LIB here, so the index is valid. With q = 1,
    // "/QSYS.LIB/X.FILE/M.MBR" has n = 4 and just fits the limit of 4.
    if (!isLibrary(parts[uq + 1])) {
        FSR_LOG(3, "QSYS.LIB object ok if %zu <= %d+3", n, q);
        return n <= uq + 3;
    }
    FSR_LOG(3, "*.LIB object ok if %zu <= %d+4", n, q);
    // A library adds one level: "/QSYS.LIB/ABC.LIB/X.FILE/M.MBR" has n = 5 and fits 1 + 4, while
    // one component more is refused.
    return n <= uq + 4;
}

// Keeps the components after index level: level 1 on "/A/B/C" drops A and joins B and C. A
// negative level, or one past the last component, gives an empty string.
std::string FclRestoreUNIX::stripPathLevlel(const std::string& path, int level) {
    std::string result;
    const std::vector<std::string> parts = components(path);
    const size_t from = static_cast<size_t>(static_cast<unsigned int>(level));
    if (level >= 0 && from < parts.size()) {
        for (size_t i = from + 1; i < parts.size(); ++i)
            if (!parts[i].empty()) FXPath::Append(result, parts[i], 0);
    }
    FSR_LOG(3, "%s strResultPath [%s]", "::stripPathLevlel()", result.c_str());
    return result;
}

bool FclRestore::isValidIASPPath(const std::string& path) { return m_internal && m_internal->isValidIASPPath(path); }
bool FclRestore::isValidQSYSPath(const std::string& path) { return m_internal && m_internal->isValidQSYSPath(path); }
std::string FclRestore::stripPathLevlel(const std::string& path, int level) {
    return m_internal ? m_internal->stripPathLevlel(path, level) : std::string();
}
