// Share names, mount options and the path table of the share auto-mount manager (the mounting
// itself is in FileShareAutoMountRun.cpp).
#include "shares/FileShareAutoMount.h"

#include <cerrno>
#include <cstring>

#include "FsrWipe.h"
#include "config/HBPlatformInfo.h"
#include "util/FXErrorUtil.h"

namespace {
#define SH_HERE FXCodeLocation(__FILE__, __func__, __LINE__)

bool isSep(char c) { return c == '/' || c == '\\'; }
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::vector<std::string> splitOn(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The credentials file's name for an option key, or "" when the key carries no credential.
std::string credentialKey(const std::string& key) {
    const std::string k = lower(key);
    if (k == "username" || k == "user") return "username";
    if (k == "password" || k == "pass") return "password";
    if (k == "domain" || k == "dom" || k == "workgroup") return "domain";
    return std::string();
}

bool isSecretKey(const std::string& key) {
    const std::string k = lower(key);
    return k.find("pass") != std::string::npos || k == "credentials" || k == "cred";
}

bool validKey(const std::string& key) {
    if (key.empty() || key[0] == '-') return false;
    for (char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-'))
            return false;
    return true;
}

CTqError checkComponent(const std::string& what, const std::string& c, const std::string& path) {
    if (c.empty() || c == "." || c == "..")
        return FXErrorUtil::ErrorErrNo(SH_HERE, EINVAL, "share path [%s] has an empty, '.' or '..' %s", path.c_str(),
                                       what.c_str());
    for (unsigned char ch : c)
        if (isControl(ch))
            return FXErrorUtil::ErrorErrNo(SH_HERE, EINVAL, "the %s of share path [%s] holds a control character",
                                           what.c_str(), path.c_str());
    return CTqError::Success();
}
}  // namespace

std::string FileShareAutoMount::getMountFolder() {
    HBPlatformInfo info;
    std::string dir;
    if (info.getString("FileSystemAgent", "sAutoMountFolder", dir) == 0 || dir.empty()) dir = "/tmp/HBAutoMount";
    return dir;
}

CTqError FileShareAutoMount::convertMountToScanFormat(const std::string& sharePath, std::string& scanPath) {
    if (sharePath.size() < 3 || !isSep(sharePath[0]) || !isSep(sharePath[1]) || isSep(sharePath[2]))
        return FXErrorUtil::ErrorErrNo(SH_HERE, EINVAL, "[%s] is not a share path", sharePath.c_str());
    std::string out = "/";
    for (size_t i = 2; i < sharePath.size(); ++i) out += isSep(sharePath[i]) ? '/' : sharePath[i];
    // A component ".." would move the mounted location out of the job's mount folder.
    std::string padded = out + "/";
    if (padded.find("/../") != std::string::npos)
        return FXErrorUtil::ErrorErrNo(SH_HERE, EINVAL, "share path [%s] has a '..' component", sharePath.c_str());
    scanPath = out;
    return CTqError::Success();
}

CTqError FileShareName::parse(const std::string& scanPath, FileShareName& out) {
    if (scanPath.size() < 2 || scanPath[0] != '/')
        return FXErrorUtil::ErrorErrNo(SH_HERE, EINVAL, "[%s] is not a scan-form share path", scanPath.c_str());
    std::vector<std::string> parts = splitOn(scanPath.substr(1), '/');
    while (parts.size() > 2 && parts.back().empty()) parts.pop_back();  // trailing '/'
    if (parts.size() < 2) return FXErrorUtil::ErrorErrNo(SH_HERE, EINVAL, "[%s] names no share", scanPath.c_str());
    FileShareName n;
    n.server = parts[0];
    n.share = parts[1];
    for (size_t i = 0; i < parts.size(); ++i) {
        CTqError e = checkComponent(i == 0 ? "server" : (i == 1 ? "share" : "component"), parts[i], scanPath);
        if (e.IsError()) return e;
        if (i >= 2) n.rest += "/" + parts[i];
    }
    for (const std::string* c : {&n.server, &n.share})
        if ((*c)[0] == '-' || c->find(',') != std::string::npos || c->find('\\') != std::string::npos)
            return FXErrorUtil::ErrorErrNo(SH_HERE, EINVAL,
                                           "share path [%s]: a server or share name may not begin with '-' or "
                                           "hold ',' or '\\'",
                                           scanPath.c_str());
    for (char c : n.server)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_'))
            return FXErrorUtil::ErrorErrNo(SH_HERE, EINVAL,
                                           "share path [%s]: the server name may hold letters, digits, '.', '-' and "
                                           "'_' only",
                                           scanPath.c_str());
    out = n;
    return CTqError::Success();
}

CTqError FileShareMountOptions::parse(const std::string& options, FileShareMountOptions& out) {
    FileShareMountOptions o;
    for (const std::string& item : splitOn(options, ',')) {
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        // Texts that name a refused option show its key only: the value may be a secret.
        if (!validKey(key)) {
            o.wipe();
            return FXErrorUtil::ErrorErrNo(SH_HERE, EINVAL,
                                           "a mount option key may hold letters, digits, '_', '.' and '-' and may "
                                           "not begin with '-'");
        }
        for (unsigned char c : value)
            if (isControl(c)) {
                o.wipe();
                return FXErrorUtil::ErrorErrNo(SH_HERE, EINVAL,
                                               "the value of mount option [%s] holds a control "
                                               "character",
                                               key.c_str());
            }
        const std::string cred = credentialKey(key);
        if (!cred.empty()) {
            o.creds.emplace_back(cred, value);
            continue;
        }
        if (isSecretKey(key) || lower(key).compare(0, 2, "x-") == 0) {
            o.wipe();
            return FXErrorUtil::ErrorErrNo(SH_HERE, EINVAL,
                                           "mount option [%s] may not be given by the job (credentials go through "
                                           "username=, password= and domain=)",
                                           key.c_str());
        }
        o.plain.push_back(item);
    }
    out = std::move(o);
    return CTqError::Success();
}

void FileShareMountOptions::wipe() {
    for (auto& kv : creds) FsrWipeString(kv.second);
    creds.clear();
}

FileShareAutoMountManager::FileShareAutoMountManager(unsigned long fleetNumber, unsigned long appNumber,
                                                     long long jobId, const std::string& mountFolder,
                                                     const std::string& options)
    : m_fleetNumber(fleetNumber), m_appNumber(appNumber), m_jobId(jobId), m_mountFolder(mountFolder),
      m_options(options) {
    while (m_mountFolder.size() > 1 && m_mountFolder.back() == '/') m_mountFolder.pop_back();
}

FileShareAutoMountManager::~FileShareAutoMountManager() { wipeOptions(); }

std::string FileShareAutoMountManager::jobFolder() const { return m_mountFolder + "/" + std::to_string(m_jobId); }

CTqError FileShareAutoMountManager::getMountedShareFromPath(std::string& share, std::string& location,
                                                            const std::string& scanPath) const {
    FileShareName name;
    CTqError e = FileShareName::parse(scanPath, name);
    if (e.IsError()) return e;
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_mounted.find(name.unc());
    if (it == m_mounted.end())
        return FXErrorUtil::ErrorErrNo(SH_HERE, ENOENT, "share [%s] is not mounted", name.unc().c_str());
    share = it->first;
    location = it->second.location;
    return CTqError::Success();
}

CTqError FileShareAutoMountManager::translatePath(std::string& local, const std::string& scanPath) const {
    std::string share, location;
    CTqError e = getMountedShareFromPath(share, location, scanPath);
    if (e.IsError()) return e;
    FileShareName name;
    FileShareName::parse(scanPath, name);
    local = location + name.rest;
    return CTqError::Success();
}

CTqError FileShareAutoMountManager::unTranslatePath(std::string& scanPath, const std::string& local) const {
    std::lock_guard<std::mutex> g(m_lock);
    for (const auto& kv : m_mounted) {
        const std::string& loc = kv.second.location;
        if (local.compare(0, loc.size(), loc) != 0 || (local.size() > loc.size() && local[loc.size()] != '/')) continue;
        scanPath = kv.first.substr(1) + local.substr(loc.size());
        return CTqError::Success();
    }
    return FXErrorUtil::ErrorErrNo(SH_HERE, ENOENT, "[%s] is on no auto-mounted share", local.c_str());
}

void FileShareAutoMountManager::SetAutoMountOptions(const std::string& options) {
    wipeOptions();
    m_options = options;
}

bool FileShareAutoMountManager::HasAutoMountOptions() const { return !m_options.empty(); }

std::string FileShareAutoMountManager::RedactedOptions(const std::string& options) {
    std::string out;
    for (const std::string& item : splitOn(options, ',')) {
        if (!out.empty()) out += ',';
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        // A key with a control character could fake log lines; it is shown by its length only.
        bool plainKey = true;
        for (unsigned char c : key) plainKey = plainKey && !isControl(c);
        if (!plainKey) {
            out += "<" + std::to_string(item.size()) + " characters>";
        } else if (eq != std::string::npos && (isSecretKey(key) || credentialKey(key) == "password")) {
            out += key + "=***";
        } else {
            std::string shown = item;
            for (char& c : shown)
                if (isControl(static_cast<unsigned char>(c))) c = '?';
            out += shown;
        }
    }
    return out;
}

void FileShareAutoMountManager::wipeOptions() { FsrWipeString(m_options); }
