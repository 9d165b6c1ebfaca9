#include "mounts/HbMountTable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "config/HBPlatformInfo.h"
#include "util/FXFolder.h"

CTqError HbReadMountTable(std::list<HbMntTab::Entry>& volumes, std::string* hostText) {
    HBPlatformInfo settings;
    std::string table;
    if (settings.getString("Platform", "sMountTable", table) != 0 && !table.empty())
        return FXFolder::getLogicalVolumeList(volumes, table.c_str());
    return FXFolder::getLogicalVolumeList(volumes, nullptr, hostText);
}

std::shared_ptr<const HbJobMountTable::Table> HbJobMountTable::get() {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_table) return m_table;
    auto table = std::make_shared<Table>();
    if (HbReadMountTable(table->volumes, &table->hostText).IsError()) return table;
    table->hostTable = !table->hostText.empty();
    m_table = table;
    return m_table;
}

void HbJobMountTable::forget() {
    std::lock_guard<std::mutex> g(m_lock);
    m_table.reset();
}

namespace {

// The mount id the kernel records for an open descriptor (/proc/self/fdinfo, "mnt_id:").
bool mountIdOfDescriptor(int fd, uint64_t* id) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(info, line);) {
        if (line.compare(0, 7, "mnt_id:") != 0) continue;
        std::istringstream value(line.substr(7));
        if (value >> *id) return true;
        break;
    }
    errno = ENOTSUP;
    return false;
}

}  // namespace

bool HbMountIdAt(int dirFd, const char* name, uint64_t* id) {
    struct statx sx;
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name ? 0 : AT_EMPTY_PATH);
    // The kernel numbers mounts from 1: an id of 0 is an emulator that set the mask and not the field.
    if (::statx(dirFd, name, flags, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID) && sx.stx_mnt_id != 0) {
        *id = sx.stx_mnt_id;
        return true;
    }
    // Older kernels and emulators that leave the field out: the record of a descriptor of the item
    // (a name that is not there fails its open as it failed statx).
    if (!*name) return mountIdOfDescriptor(dirFd, id);
    const int fd = ::openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = mountIdOfDescriptor(fd, id);
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

namespace {

// A mount point as the mount table writes it: space, tab, newline and backslash as octal escapes.
std::string unescapeMountPoint(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string oct = field.substr(i + 1, 3);
            if (oct.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(oct, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

}  // namespace

int HbOtherMountAt(int dirFd, const char* name, uint64_t mountId) {
    uint64_t id = 0;
    if (!HbMountIdAt(dirFd, name, &id)) return -1;
    return id != mountId ? 1 : 0;
}

int HbMountAtOrBelow(int dirFd) {
    uint64_t folderMount = 0;
    if (!HbMountIdAt(dirFd, "", &folderMount)) return -1;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirFd);
    char buf[4096];
    const ssize_t n = ::readlink(link, buf, sizeof buf - 1);
    if (n <= 0 || buf[0] != '/') {
        if (n > 0) errno = ENOENT;
        return -1;
    }
    const std::string dir(buf, static_cast<size_t>(n));
    const std::string below = dir == "/" ? dir : dir + "/";
    std::ifstream table("/proc/self/mountinfo");
    if (!table) return -1;
    // Each line: mount id, parent id, device, root, mount point, ...
    struct Mount {
        uint64_t parent;
        std::string point;
    };
    std::map<uint64_t, Mount> mounts;
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        uint64_t id = 0, parent = 0;
        std::string device, root, point;
        if (!(fields >> id >> parent >> device >> root >> point)) continue;
        mounts[id] = Mount{parent, unescapeMountPoint(point)};
    }
    // Whether the mount hangs, through its parents, below the folder's own mount.
    const auto hangsBelowFolder = [&](uint64_t id) {
        for (size_t depth = 0; depth < mounts.size(); ++depth) {
            const auto it = mounts.find(id);
            if (it == mounts.end() || it->second.parent == id) return false;
            if (it->second.parent == folderMount) return true;
            id = it->second.parent;
        }
        return false;
    };
    for (const auto& m : mounts) {
        const std::string& at = m.second.point;
        // The folder is the root of its own mount.
        if (m.first == folderMount) {
            if (at == dir) return 1;
            continue;
        }
        const bool placed = at == dir || dir == "/" || at.compare(0, below.size(), below) == 0;
        if (placed && hangsBelowFolder(m.first)) return 1;
    }
    return 0;
}
