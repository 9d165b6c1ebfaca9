#include "db/IndexFiles.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "config/HBPlatformInfo.h"
#include "util/FXFile.h"

int GetIndexFiles(const std::string& host, uint32_t fleet, uint32_t app, uint32_t toTime, uint32_t, int view, int,
                  const std::string& targetDir, const std::vector<std::string>& patterns,
                  std::vector<std::string>* fetched) {
    HBPlatformInfo settings;
    std::string index;
    if (settings.getString("Index", "dIndexFilesDir", index) == 0 || index.empty()) return ENOENT;
    {
        std::ofstream log(index + "/fetches.log", std::ios::app);
        log << host << " " << fleet << " " << app << " " << toTime << " " << view << " " << targetDir;
        for (const std::string& p : patterns) log << " " << p;
        log << "\n";
    }
    DIR* d = opendir(index.c_str());
    if (!d) return errno ? errno : ENOENT;
    int rc = 0;
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        bool match = false;
        for (const std::string& p : patterns) match = match || fnmatch(p.c_str(), name.c_str(), 0) == 0;
        struct stat st;
        if (!match || stat((index + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        CTqError err = FXFile::HBCopyFile(index + "/" + name, targetDir + "/" + name);
        if (err.IsError()) {
            rc = EIO;
            break;
        }
        if (fetched) fetched->push_back(name);
    }
    closedir(d);
    return rc;
}
