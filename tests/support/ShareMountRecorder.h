// Recording mount and unmount programs for the share auto-mount tests: small shell scripts that
// write their argument vector to a log (one argument a line, "--" after each run), copy the
// credentials file they were given (mode line, then content), and exit with the status held in a
// file (the mount program may hang instead, see setHang). The mount program can bind a local folder
// at the mount point (root only), so that a restore through the "share" lands in that folder; the
// unmount program then really unmounts.
// The engine only sees programs named in its settings.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

class ShareMountRecorder {
public:
    // Scripts and logs in folder dir (which must exist).
    explicit ShareMountRecorder(const std::string& dir, const std::string& bindSource = std::string()) : m_dir(dir) {
        const std::string mount = dir + "/rec-mount";
        const std::string umount = dir + "/rec-umount";
        std::ofstream(mount) << "#!/bin/sh\n"
                             << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log() << "'; done\n"
                             << "printf -- '--\\n' >> '" << log() << "'\n"
                             << "case \"$*\" in *credentials=*) f=\"${*##*credentials=}\"; f=\"${f%% *}\";\n"
                             << "  stat -c %a \"$f\" >> '" << credLog() << "'; cat \"$f\" >> '" << credLog() << "';;\n"
                             << "esac\n"
                             << "[ -p '" << dir << "/hang' ] && exec cat '" << dir << "/hang'\n"
                             << (bindSource.empty()
                                     ? std::string()
                                     : "eval last=\\${$#}; mount --bind '" + bindSource + "' \"$last\" || exit 32\n")
                             << "exit $(cat '" << dir << "/mount-status' 2>/dev/null || echo 0)\n";
        std::ofstream(umount) << "#!/bin/sh\n"
                              << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log() << "'; done\n"
                              << "printf -- '--\\n' >> '" << log() << "'\n"
                              << (bindSource.empty() ? std::string() : "umount \"$1\" || exit 32\n") << "exit $(cat '"
                              << dir << "/umount-status' 2>/dev/null || echo 0)\n";
        ::chmod(mount.c_str(), 0755);
        ::chmod(umount.c_str(), 0755);
    }
    std::string mountProgram() const { return m_dir + "/rec-mount"; }
    std::string umountProgram() const { return m_dir + "/rec-umount"; }
    std::string log() const { return m_dir + "/rec-argv.log"; }
    std::string credLog() const { return m_dir + "/rec-cred.log"; }
    // Settings lines of section FileSystemAgent that name the programs and the mount folder.
    std::string settings(const std::string& mountFolder) const {
        return "[FileSystemAgent]\nsAutoMountProgram=" + mountProgram() + "\nsAutoUnmountProgram=" + umountProgram() +
               "\nsAutoMountFolder=" + mountFolder + "\n";
    }
    void setMountStatus(int status) const { std::ofstream(m_dir + "/mount-status") << status; }
    void setUmountStatus(int status) const { std::ofstream(m_dir + "/umount-status") << status; }
    // A hanging mount program blocks opening a FIFO that nobody writes: it ends only when killed,
    // or when setHang(false) or the end of the recorder lets a program left behind go.
    void setHang(bool hang) const {
        const std::string fifo = m_dir + "/hang";
        if (hang) {
            ::mkfifo(fifo.c_str(), 0600);
            return;
        }
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // fails when no one reads
        if (fd >= 0) ::close(fd);
        ::unlink(fifo.c_str());
    }
    ~ShareMountRecorder() { setHang(false); }
    ShareMountRecorder(const ShareMountRecorder&) = delete;
    ShareMountRecorder& operator=(const ShareMountRecorder&) = delete;
    // The recorded runs, each its argument vector (program name not included).
    std::vector<std::vector<std::string>> runs() const {
        std::vector<std::vector<std::string>> out(1);
        std::ifstream in(log());
        std::string line;
        while (std::getline(in, line)) {
            if (line == "--")
                out.emplace_back();
            else
                out.back().push_back(line);
        }
        out.pop_back();
        return out;
    }
    void clear() const {
        ::unlink(log().c_str());
        ::unlink(credLog().c_str());
    }

private:
    std::string m_dir;
};
