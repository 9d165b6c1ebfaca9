// Share names, mount options and the path table of the share auto-mount manager (the mounting
// itself is in FileShareAutoMountRun.cpp).
#include "shares/FileShareAutoMount.h"

#include <string.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "FsrWipe.h"
#include "config/HBPlatformInfo.h"
#include "util/FXErrorUtil.h"
#include "util/FXString.h"

namespace {
#define SH_HERE FXCodeLocation(__FILE__, __func__, __LINE__)

bool isSep(char c) { return c == '/' || c == '\\'; }
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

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
    std::vector<std::string> parts;
    FXString::Split(scanPath.substr(1), "/", parts);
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

namespace {
bool allDigits(const std::string& v, size_t maxLen) {
    if (v.empty() || v.size() > maxLen) return false;
    for (char c : v)
        if (c < '0' || c > '9') return false;
    return true;
}
bool oneOf(const std::string& v, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (v == w) return true;
    return false;
}
bool charsetName(const std::string& v) {
    if (v.empty() || v.size() > 32) return false;
    for (char c : v)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}
// A protocol version: digits and dots ("3", "3.0", "3.1.1"), or the helper's own choice.
bool versionValue(const std::string& v) {
    if (v == "default") return true;
    if (v.empty() || v.size() > 8 || v[0] == '.' || v.back() == '.') return false;
    for (char c : v)
        if (!((c >= '0' && c <= '9') || c == '.')) return false;
    return true;
}
// An octal mode of the files or folders the share shows: permission bits only, no set-id or sticky.
bool permissionMode(const std::string& v) {
    if (v.empty() || v.size() > 4) return false;
    unsigned m = 0;
    for (char c : v) {
        if (c < '0' || c > '7') return false;
        m = m * 8 + static_cast<unsigned>(c - '0');
    }
    return m <= 0777;
}
bool portValue(const std::string& v) {
    if (!allDigits(v, 5)) return false;
    const unsigned long n = std::stoul(v);
    return n >= 1 && n <= 65535;
}
bool sizeValue(const std::string& v) { return allDigits(v, 8) && std::stoul(v) >= 1; }
bool secondsValue(const std::string& v) { return allDigits(v, 6); }

// The options a CIFS mount of a restore may carry: each with the check of its value, or none
// for a flag (which may carry no value). Anything else (bind, remount, suid, dev, exec, uid=,
// helper directives, ...) would let the job choose what is mounted where or with which rights.
struct AllowedOption {
    const char* key;
    bool (*valueOk)(const std::string&);
};
const AllowedOption kAllowedOptions[] = {
    {"vers", versionValue},
    {"sec",
     [](const std::string& v) {
         return oneOf(v, {"none", "krb5", "krb5i", "ntlm", "ntlmi", "ntlmv2", "ntlmv2i", "ntlmssp", "ntlmsspi"});
     }},
    {"file_mode", permissionMode},
    {"dir_mode", permissionMode},
    {"iocharset", charsetName},
    {"cache",
     [](const std::string& v) {
         return oneOf(v, {"strict", "loose", "none", "singleclient", "ro"});
     }},
    {"port", portValue},
    {"rsize", sizeValue},
    {"wsize", sizeValue},
    {"actimeo", secondsValue},
    {"nounix", nullptr},
    {"noserverino", nullptr},
    {"serverino", nullptr},
    {"nobrl", nullptr},
    {"nocase", nullptr},
    {"hard", nullptr},
    {"soft", nullptr},
    {"seal", nullptr},
    {"ro", nullptr},
    {"rw", nullptr},
    // Always added by the manager; accepted (and not repeated) when the job names them too.
    {"nosuid", nullptr},
    {"nodev", nullptr},
    {"noexec", nullptr},
};
const char* const kForcedOptions[] = {"nosuid", "nodev", "noexec"};

const AllowedOption* allowedOption(const std::string& key) {
    for (const AllowedOption& a : kAllowedOptions)
        if (key == a.key) return &a;
    return nullptr;
}

// The share options split at their commas. A piece may hold a credential, so every piece is
// overwritten when the list goes; room for all of them is made first, as a growing list would
// leave copies of the short ones behind in the memory it lets go.
struct OptionPieces {
    std::vector<std::string> items;
    explicit OptionPieces(const std::string& options) {
        items.reserve(static_cast<size_t>(std::count(options.begin(), options.end(), ',')) + 1);
        FXString::Split(options, ",", items);
    }
    ~OptionPieces() {
        for (std::string& item : items) FsrWipeString(item);
    }
    OptionPieces(const OptionPieces&) = delete;
    OptionPieces& operator=(const OptionPieces&) = delete;
};

// Overwrites a string that may hold a secret when the scope it was made in ends, on every path.
struct WipeAtScopeEnd {
    std::string& text;
    ~WipeAtScopeEnd() { FsrWipeString(text); }
};

// A credential value: a domain is a plain name, a user name holds no '%' and no blank at its
// ends; the password may hold anything but a control character (checked before).
bool credentialValueOk(const std::string& cred, const std::string& value) {
    if (value.size() > 256) return false;
    if (cred == "password") return true;
    if (value.empty()) return false;
    if (cred == "domain")
        return value.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") ==
               std::string::npos;
    return value.find('%') == std::string::npos && value.front() != ' ' && value.back() != ' ';
}
}  // namespace

CTqError FileShareMountOptions::parse(const std::string& options, FileShareMountOptions& out) {
    FileShareMountOptions o;
    auto refuse = [&o](CTqError e) {
        o.wipe();
        return e;
    };
    const OptionPieces pieces(options);
    // Every piece adds at most two credentials ("user=name%password"); with room made first, no
    // copy of one is left behind when the list grows.
    o.creds.reserve(2 * pieces.items.size());
    for (const std::string& item : pieces.items) {
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const bool hasValue = eq != std::string::npos;
        std::string value = hasValue ? item.substr(eq + 1) : std::string();
        const WipeAtScopeEnd wipeValue{value};
        // Texts that name a refused option show its key only, and its value only where that
        // cannot be a secret.
        if (!validKey(key))
            return refuse(FXErrorUtil::ErrorErrNo(SH_HERE, EINVAL,
                                                  "a mount option key may hold letters, digits, '_', '.' and '-' and "
                                                  "may not begin with '-'"));
        for (unsigned char c : value)
            if (isControl(c)) {
                FsrWipeString(value);
                return refuse(FXErrorUtil::ErrorErrNo(
                    SH_HERE, EINVAL, "the value of mount option [%s] holds a control character", key.c_str()));
            }
        const std::string cred = credentialKey(key);
        if (!cred.empty()) {
            // "user=name%password": the password goes to the credentials file on its own line.
            std::string password;
            const WipeAtScopeEnd wipePassword{password};
            bool split = false;
            if (cred == "username") {
                const size_t pct = value.find('%');
                if (pct != std::string::npos) {
                    password = value.substr(pct + 1);
                    explicit_bzero(&value[pct], value.size() - pct);
                    value.resize(pct);
                    split = true;
                }
            }
            const bool ok = hasValue && credentialValueOk(cred, value);
            bool twice = false;
            for (const auto& kv : o.creds) twice = twice || kv.first == cred || (split && kv.first == "password");
            o.creds.emplace_back(cred, value);
            FsrWipeString(value);
            if (split) {
                o.creds.emplace_back("password", password);
                FsrWipeString(password);
            }
            if (!ok)
                return refuse(FXErrorUtil::ErrorErrNo(SH_HERE, EINVAL, "the value of mount option [%s] is not allowed",
                                                      key.c_str()));
            if (twice)
                return refuse(
                    FXErrorUtil::ErrorErrNo(SH_HERE, EINVAL, "mount option [%s] is given twice", key.c_str()));
            continue;
        }
        const AllowedOption* allowed = allowedOption(key);
        if (!allowed) {
            if (isSecretKey(key))
                return refuse(FXErrorUtil::ErrorErrNo(SH_HERE, EINVAL,
                                                      "mount option [%s] may not be given by the job (credentials go "
                                                      "through username=, password= and domain=)",
                                                      key.c_str()));
            return refuse(FXErrorUtil::ErrorErrNo(SH_HERE, EPERM, "mount option [%s] is not allowed", key.c_str()));
        }
        if (allowed->valueOk ? !hasValue || !allowed->valueOk(value) : hasValue)
            return refuse(FXErrorUtil::ErrorErrNo(SH_HERE, EINVAL, "the value [%s] of mount option [%s] is not allowed",
                                                  value.size() > 64 ? "..." : value.c_str(), key.c_str()));
        bool forced = false;
        for (const char* f : kForcedOptions) forced = forced || key == f;
        if (!forced) o.plain.push_back(item);
    }
    for (const char* f : kForcedOptions) o.plain.push_back(f);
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
    const OptionPieces pieces(options);
    for (const std::string& item : pieces.items) {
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
        } else if (eq != std::string::npos && item.find('%', eq) != std::string::npos) {
            // "user=name%password": whatever follows the '%' is a password.
            std::string shown = item.substr(0, item.find('%', eq));
            for (char& c : shown)
                if (isControl(static_cast<unsigned char>(c))) c = '?';
            out += shown + "%***";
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
