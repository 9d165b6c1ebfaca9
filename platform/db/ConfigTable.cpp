/*
 * Turns the configured text file into records and finds one by kind and id. ConfigTableRead takes
 * the path from the settings and parses the whole file on each call, and ConfigTableFind searches
 * that result in file order. Field values stay text until number converts them.
 */
#include "db/ConfigTable.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fileio/HbConfigFile.h"
#include "config/HBPlatformInfo.h"

bool ConfigRecord::field(const char* key, std::string& out) const {
    auto it = fields.find(key);
    if (it == fields.end()) return false;
    out = it->second;
    return true;
}

bool ConfigRecord::number(const char* key, unsigned long long& out) const {
    std::string v;
    // Only digits pass, because strtoull itself would also accept leading blanks and a sign,
    // turning "-1" into a huge number.
    if (!field(key, v) || v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return false;
    // strtoull reports overflow only through errno, so it is cleared first. 18446744073709551616
    // is one too large and is refused, with out unchanged.
    errno = 0;
    unsigned long long n = std::strtoull(v.c_str(), nullptr, 10);
    if (errno != 0) return false;
    out = n;
    return true;
}

bool ConfigTableRead(std::vector<ConfigRecord>& records) {
    records.clear();
    HBPlatformInfo settings;
    std::string path;
    if (settings.getString("ConfigDb", "sTableFile", path) == 0 || path.empty()) return false;
    std::string text;
    if (!HbReadConfiguredFile(path, text, nullptr)) return false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        ConfigRecord r;
        if (!(words >> r.kind) || r.kind[0] == '#') continue;
        std::string w;
        while (words >> w) {
            size_t eq = w.find('=');
            if (eq == std::string::npos) {
                // "client alpha id=7" gives kind "client", name "alpha" and field id "7". Further
                // words without '=' are ignored.
                if (r.name.empty()) r.name = w;
                continue;
            }
            // The split is at the first '=', so a value may contain more of them; a repeated key
            // keeps its last value.
            r.fields[w.substr(0, eq)] = w.substr(eq + 1);
        }
        records.push_back(r);
    }
    return true;
}

bool ConfigTableFind(const char* kind, unsigned long long id, ConfigRecord& out, int& err) {
    std::vector<ConfigRecord> records;
    if (!ConfigTableRead(records)) {
        err = EIO;
        return false;
    }
    for (const ConfigRecord& r : records) {
        unsigned long long v = 0;
        if (r.kind == kind && r.number("id", v) && v == id) {
            out = r;
            err = 0;
            return true;
        }
    }
    err = ENOENT;
    return false;
}
