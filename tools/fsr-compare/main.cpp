// fsr-compare: compares a restored tree with its source, item by item (see TreeCompare.h).
//
//   fsr-compare [--skip ASPECT[,ASPECT...]] [--only REL]... [--quiet] SOURCE RESTORED
//
// Prints one line per difference: "<path>: <aspect>: source <what>, restored <what>", then a
// summary. Exit status 0 when the trees are equal, 1 when they differ, 2 on wrong arguments (an
// unknown aspect, an --only path in neither tree) or when a tree cannot be read. --help prints the
// usage.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "TreeCompare.h"

static std::string aspectList() {
    std::string aspects;
    for (const auto& a : TreeCompareAspects()) aspects += (aspects.empty() ? "" : ",") + a;
    return aspects;
}

static int usage(bool help = false) {
    fprintf(help ? stdout : stderr,
            "usage: fsr-compare [--skip ASPECT[,ASPECT...]] [--only REL]... [--quiet] SOURCE RESTORED\n"
            "aspects: %s\n",
            aspectList().c_str());
    return help ? 0 : 2;
}

int main(int argc, char** argv) {
    TreeCompareOptions opt;
    bool quiet = false;
    std::string trees[2];
    int n = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            return usage(true);
        } else if (a == "--skip" && i + 1 < argc) {
            std::string list = argv[++i];
            size_t p = 0;
            while (p <= list.size()) {
                size_t c = list.find(',', p);
                std::string one = list.substr(p, c == std::string::npos ? std::string::npos : c - p);
                if (!TreeCompareAspects().count(one)) {
                    fprintf(stderr, "fsr-compare: --skip: no aspect \"%s\" (aspects: %s)\n", PrintablePath(one).c_str(),
                            aspectList().c_str());
                    return 2;
                }
                opt.skip.insert(one);
                if (c == std::string::npos) break;
                p = c + 1;
            }
        } else if (a == "--only" && i + 1 < argc) {
            std::string rel = argv[++i];
            while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
            while (rel.size() > 2 && rel.compare(0, 2, "./") == 0) rel.erase(0, 2);
            if (rel.empty() || rel[0] == '/') return usage();
            opt.only.push_back(rel);
        } else if (a == "--quiet") {
            quiet = true;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            return usage();
        } else if (n < 2) {
            trees[n++] = a;
        } else {
            return usage();
        }
    }
    if (n != 2) return usage();
    // A path given with --only that is in neither tree compares nothing: told, not taken for
    // equal trees.
    for (const std::string& rel : opt.only) {
        struct stat st;
        if (::lstat((trees[0] + "/" + rel).c_str(), &st) != 0 && ::lstat((trees[1] + "/" + rel).c_str(), &st) != 0) {
            fprintf(stderr, "fsr-compare: --only %s matched nothing: it is in neither tree\n",
                    PrintablePath(rel).c_str());
            return 2;
        }
    }
    TreeCompareResult r = CompareTrees(trees[0], trees[1], opt);
    if (!r.error.empty()) {
        fprintf(stderr, "fsr-compare: %s\n", r.error.c_str());
        return 2;
    }
    if (!quiet) {
        for (const auto& d : r.differences)
            printf("%s: %s: source %s, restored %s\n", PrintablePath(d.path).c_str(), d.aspect.c_str(),
                   d.source.empty() ? "-" : d.source.c_str(), d.restored.c_str());
    }
    printf("%llu items compared, %zu differences\n", static_cast<unsigned long long>(r.items), r.differences.size());
    return r.differences.empty() ? 0 : 1;
}
