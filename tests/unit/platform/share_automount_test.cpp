// The share auto-mount manager: share names and mount options checked before they reach the mount
// program, the argument vectors it runs, the credentials file, the counted mounts, the mount folder
// rules, and the translation of paths to and from the mount points.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "FsrScratch.h"
#include "FsrTempTree.h"
#include "FsrTestWait.h"
#include "ShareMountRecorder.h"
#include "config/HBPlatformInfo.h"
#include "shares/FileShareAutoMount.h"
#include "threads/FsrClock.h"
#include "util/FXErrorUtil.h"

namespace {

using Args = std::vector<std::string>;
const int kVol = FileShareAutoMount::AUTO_MOUNT_VOL_TYPE;

TEST(ShareNames, ScanFormsAndTheNamesThatReachTheMountProgram) {
    struct Convert {
        const char* in;
        const char* out;  // null: not a share path
    } converts[] = {{"//srv/share/dir", "/srv/share/dir"},
                    {"\\\\srv\\share", "/srv/share"},
                    {"/local", nullptr},
                    {"//srv/../etc", nullptr},
                    {"C:\\dir", nullptr},
                    {"///srv", nullptr}};
    for (const Convert& c : converts) {
        std::string scan;
        CTqError e = FileShareAutoMount::convertMountToScanFormat(c.in, scan);
        EXPECT_EQ(c.out == nullptr, e.IsError()) << c.in;
        if (c.out) {
            EXPECT_EQ(c.out, scan) << c.in;
        }
    }

    struct Parse {
        const char* scan;
        const char* unc;  // null: refused
        const char* rest;
    } parses[] = {
        {"/srv/share", "//srv/share", ""},
        {"/srv.example-1/Data $/a b/c/", "//srv.example-1/Data $", "/a b/c"},
        {"/srv", nullptr, ""},       // no share
        {"/srv//x", nullptr, ""},    // empty share name
        {"/-o/share", nullptr, ""},  // would read as an option
        {"/srv/-share", nullptr, ""},
        {"/srv/sh,are", nullptr, ""},  // ',' would reach the helper's option string
        {"/srv/share,uid=0", nullptr, ""},
        {"/srv/sh\nare", nullptr, ""},            // control character
        {"/srv/share/a/../../etc", nullptr, ""},  // leaves the share
        {"/srv/./x", nullptr, ""},
        {"/s rv/share", nullptr, ""},  // server names are host names
        {"relative/share", nullptr, ""},
    };
    for (const Parse& p : parses) {
        FileShareName n;
        CTqError e = FileShareName::parse(p.scan, n);
        EXPECT_EQ(p.unc == nullptr, e.IsError()) << p.scan;
        if (p.unc) {
            EXPECT_EQ(p.unc, n.unc()) << p.scan;
            EXPECT_EQ(p.rest, n.rest) << p.scan;
        }
    }
}

TEST(ShareMountOptions, OnlyAllowedOptionsWithCheckedValuesAndTheSafetyFlagsAlways) {
    const Args forced{"nosuid", "nodev", "noexec"};
    struct Case {
        const char* options;
        const char* refused;  // null: accepted; else the key the refusal names
        Args plain;           // before the flags that are always added
        Args creds;           // "key=value" as the credentials file holds them
    } cases[] = {
        {"", nullptr, {}, {}},
        {"vers=3.0,ro,,file_mode=0640,dir_mode=750,sec=ntlmssp,cache=strict,iocharset=utf8,nounix,noserverino",
         nullptr,
         {"vers=3.0", "ro", "file_mode=0640", "dir_mode=750", "sec=ntlmssp", "cache=strict", "iocharset=utf8", "nounix",
          "noserverino"},
         {}},
        {"user=bob,PASS=s3cret,dom=CORP,vers=2.1",
         nullptr,
         {"vers=2.1"},
         {"username=bob", "password=s3cret", "domain=CORP"}},
        {"username=bob,password=a=b", nullptr, {}, {"username=bob", "password=a=b"}},
        // The password of "user%password" goes to the credentials file on its own line.
        {"username=bob%hun%ter2,vers=3", nullptr, {"vers=3"}, {"username=bob", "password=hun%ter2"}},
        {"nosuid,noexec,port=445", nullptr, {"port=445"}, {}},  // the flags are not repeated
        // What would mount something else, elsewhere or with more rights is refused, by name.
        {"bind", "bind", {}, {}},
        {"rbind", "rbind", {}, {}},
        {"move", "move", {}, {}},
        {"remount", "remount", {}, {}},
        {"vers=3.0,suid", "suid", {}, {}},
        {"dev", "dev", {}, {}},
        {"exec", "exec", {}, {}},
        {"uid=0", "uid", {}, {}},
        {"setuids", "setuids", {}, {}},
        {"-oremount", "", {}, {}},                           // option injection
        {"vers=3.0, ro", "", {}, {}},                        // blanks in a key
        {"password=x\ny", "password", {}, {}},               // control character in a value
        {"credentials=/etc/shadow", "credentials", {}, {}},  // the credentials file is the agent's
        {"password2=x", "password2", {}, {}},                // secrets go through the credentials file only
        {"x-mount.mkdir=0777", "x-mount.mkdir", {}, {}},     // directives to the mount program
        {"X-mount.owner=7", "X-mount.owner", {}, {}},
        // Allowed keys with values they may not have.
        {"file_mode=04755", "file_mode", {}, {}},
        {"dir_mode=0999", "dir_mode", {}, {}},
        {"vers=3;rm", "vers", {}, {}},
        {"sec=krb5:x", "sec", {}, {}},
        {"cache=bind", "cache", {}, {}},
        {"port=0", "port", {}, {}},
        {"nounix=1", "nounix", {}, {}},
        {"vers", "vers", {}, {}},
        {"domain=a/b", "domain", {}, {}},
        {"user=bob,username=eve", "username", {}, {}},
        {"password=x,user=bob%y", "user", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        FileShareMountOptions o;
        CTqError e = FileShareMountOptions::parse(c.options, o);
        ASSERT_EQ(c.refused != nullptr, e.IsError()) << e.AsString();
        if (c.refused) {
            EXPECT_EQ(std::string::npos, e.AsString().find("shadow")) << "a refused value is not shown";
            if (*c.refused) {
                EXPECT_NE(std::string::npos, e.AsString().find(std::string("[") + c.refused + "]")) << e.AsString();
            }
            EXPECT_TRUE(o.plain.empty() && o.creds.empty());
            continue;
        }
        Args expected = c.plain;
        expected.insert(expected.end(), forced.begin(), forced.end());
        EXPECT_EQ(expected, o.plain);
        Args creds;
        for (const auto& kv : o.creds) creds.push_back(kv.first + "=" + kv.second);
        EXPECT_EQ(c.creds, creds);
    }

    struct Shown {
        const char* options;
        const char* shown;
    } shown[] = {
        {"vers=3.0,username=bob,password=hunter2", "vers=3.0,username=bob,password=***"},
        {"pass=hunter2,credentials=/root/c", "pass=***,credentials=***"},
        {"PassWord=hunter2,ro", "PassWord=***,ro"},
        {"username=bob%hunter2,vers=3", "username=bob%***,vers=3"},
        {"user=bob%hun%ter2", "user=bob%***"},
        {"a\nb=c", "<5 characters>"},
        {"", ""},
    };
    for (const Shown& s : shown) EXPECT_EQ(s.shown, FileShareAutoMountManager::RedactedOptions(s.options));
}

class ShareMounts : public ::testing::Test {
protected:
    FsrTempTree tree;
    std::string folder = tree.path("automount");
    ShareMountRecorder rec{tree.root()};
    FsrScopedClockScale scale{0.01};

    // At this clock scale the default two-minute time-out of a program would be a second of real
    // time, which a busy machine can spend starting a script: only a hang may reach this one.
    std::string recSettings() const { return rec.settings(folder) + "nAutoMountTimeout=30000\n"; }
    void SetUp() override { settings(recSettings()); }
    void TearDown() override { HBPlatformInfo::setSettingsFile(""); }
    void settings(const std::string& text) {
        tree.writeFile("settings", text);
        HBPlatformInfo::setSettingsFile(tree.path("settings"));
    }
    bool exists(const std::string& p) const { return ::access(p.c_str(), F_OK) == 0; }
};

TEST_F(ShareMounts, MountsTranslatesCountsAndUnmounts) {
    FileShareAutoMountManager m(2, 3, 77, folder + "/", "vers=3.0,username=bob,password=hunter2");
    const std::string mp = folder + "/77/srv/share";
    ASSERT_FALSE(m.mountPath(kVol, "/srv/share/dir").IsError());
    std::vector<Args> runs = rec.runs();
    ASSERT_EQ(1u, runs.size());
    ASSERT_EQ(6u, runs[0].size());
    EXPECT_EQ((Args{"-t", "cifs", "-o"}), Args(runs[0].begin(), runs[0].begin() + 3));
    const std::string opts = runs[0][3];
    ASSERT_EQ(0u, opts.find("vers=3.0,nosuid,nodev,noexec,credentials=" + folder + "/77/.credentials-")) << opts;
    EXPECT_EQ(std::string::npos, opts.find("hunter2")) << "credentials never reach the argument vector";
    EXPECT_EQ((Args{"//srv/share", mp}), Args(runs[0].begin() + 4, runs[0].end()));
    EXPECT_EQ("600\nusername=bob\npassword=hunter2\n", FsrReadFile(rec.credLog()));
    EXPECT_FALSE(exists(opts.substr(opts.find("credentials=") + 12))) << "removed once the program ended";
    EXPECT_TRUE(FsrHasMode(folder, 0700u));
    EXPECT_TRUE(FsrHasMode(mp, 0700u));

    struct Path {
        const char* scan;
        const char* local;  // null: not on a mounted share
    } paths[] = {{"/srv/share", ""},
                 {"/srv/share/dir/a b", "/dir/a b"},
                 {"/srv/other/x", nullptr},
                 {"/srv/share/../x", nullptr}};
    for (const Path& p : paths) {
        std::string local;
        EXPECT_EQ(p.local == nullptr, m.translatePath(local, p.scan).IsError()) << p.scan;
        if (!p.local) continue;
        EXPECT_EQ(mp + p.local, local);
        std::string back;
        ASSERT_FALSE(m.unTranslatePath(back, local).IsError()) << local;
        EXPECT_EQ(std::string(p.scan), back);
    }
    std::string back;
    EXPECT_TRUE(m.unTranslatePath(back, mp + "x/y").IsError()) << "a sibling of the mount point is not on it";
    EXPECT_TRUE(m.unTranslatePath(back, "/elsewhere").IsError());
    std::string share, location;
    ASSERT_FALSE(m.getMountedShareFromPath(share, location, "/srv/share/q").IsError());
    EXPECT_EQ("//srv/share", share);
    EXPECT_EQ(mp, location);

    // A second path on the same share adds a user; the last one unmounts.
    ASSERT_FALSE(m.mountPath(kVol, "/srv/share/other").IsError());
    ASSERT_FALSE(m.unmountPath(kVol, "/srv/share/dir").IsError());
    EXPECT_EQ(1u, rec.runs().size()) << "one mount, no unmount yet";
    ASSERT_FALSE(m.unmountPath(kVol, "/srv/share/other").IsError());
    runs = rec.runs();
    ASSERT_EQ(2u, runs.size());
    EXPECT_EQ(Args{mp}, runs[1]);
    EXPECT_FALSE(exists(folder + "/77")) << "the empty mount points go";
    EXPECT_TRUE(m.unmountPath(kVol, "/srv/share").IsError()) << "nothing left to unmount";
    EXPECT_TRUE(m.translatePath(back, "/srv/share/x").IsError());
}

TEST_F(ShareMounts, FailedProgramsAndRefusedSetUpsMountNothing) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* path;
        bool programRuns;
    };
    const std::string prog = rec.mountProgram();
    Case cases[] = {
        {"mount program fails", [&] { rec.setMountStatus(32); }, "/srv/share", true},
        {"no program setting", [&] { settings("[FileSystemAgent]\nsAutoMountFolder=" + folder + "\n"); }, "/srv/share",
         false},
        {"program writable by others", [&] { ::chmod(prog.c_str(), 0777); }, "/srv/share", false},
        {"relative program", [&] { settings(recSettings() + "sAutoMountProgram=rec-mount\n"); }, "/srv/share", false},
        {"mount folder open to others", [&] { tree.mkdirs("automount", 0755); }, "/srv/share", false},
        {"mount folder is a link",
         [&] {
             tree.mkdirs("real", 0700);
             tree.symlink(tree.path("real"), "automount");
         },
         "/srv/share", false},
        {"share name with ','", [] {}, "/srv/a,uid=0", false},
        {"share name with leading '-'", [] {}, "/srv/-o", false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        {
            FileShareAutoMountManager m(2, 3, 77, folder, "vers=3.0");
            EXPECT_TRUE(m.mountPath(kVol, c.path).IsError());
            std::string share, location;
            EXPECT_TRUE(m.getMountedShareFromPath(share, location, c.path).IsError());
        }
        EXPECT_EQ(c.programRuns ? 1u : 0u, rec.runs().size());
        EXPECT_FALSE(exists(folder + "/77/srv")) << "no mount point is left";
        // Back to a working set-up for the next case.
        rec.clear();
        rec.setMountStatus(0);
        ::chmod(prog.c_str(), 0755);
        ::unlink(folder.c_str());
        ::rmdir((folder + "/77").c_str());
        ::rmdir(folder.c_str());
        settings(recSettings());
    }
    if (geteuid() == 0) {
        tree.mkdirs("automount", 0700);
        ASSERT_EQ(0, ::chown(folder.c_str(), 4321, 4321));
        FileShareAutoMountManager m(2, 3, 77, folder, "");
        CTqError e = m.mountPath(kVol, "/srv/share");
        EXPECT_TRUE(e.IsError());
        EXPECT_NE(std::string::npos, e.AsString().find("owned by uid 4321"));
        EXPECT_EQ(0u, rec.runs().size());
    }
}

TEST_F(ShareMounts, AMountThatDoesNotEndIsKilledAndUndone) {
    // The time-out also bounds the unmount program that undoes the mount: 10 s leaves a loaded
    // machine room to start and run it.
    settings(rec.settings(folder) + "nAutoMountTimeout=10\n");
    rec.setHang(true);
    for (bool byStop : {false, true}) {
        SCOPED_TRACE(byStop ? "the job stops" : "time-out");
        rec.clear();
        FileShareAutoMountManager m(2, 3, 77, folder, "");
        // The stop comes while the program runs, once it has written all its arguments (the log
        // exists from its first argument on: a stop then would cut its run short in the log).
        // Without a stop, the check holds the wait until then, so the time-out runs only from
        // there on, however long a busy machine takes to start the program.
        auto mountRecorded = [&] { return !rec.runs().empty(); };
        FsrFolderWatch recording({tree.root()});
        if (byStop) {
            m.setStopCheck(mountRecorded);
        } else {
            m.setStopCheck([&] {
                EXPECT_TRUE(recording.until(mountRecorded)) << "the mount program never wrote its arguments";
                return false;
            });
        }
        // Real time for the unmount program, which must run to its end within the time-out.
        FsrScopedClockScale realTime(1.0);
        CTqError e = m.mountPath(kVol, "/srv/share");
        ASSERT_TRUE(e.IsError());
        EXPECT_TRUE(FXErrorUtil::IsErrNo(e, byStop ? ECANCELED : ETIMEDOUT)) << e.AsString();
        std::vector<Args> runs = rec.runs();
        ASSERT_EQ(2u, runs.size()) << "the unmount program undoes what the mount may have done";
        EXPECT_EQ(Args{folder + "/77/srv/share"}, runs[1]);
        EXPECT_FALSE(exists(folder + "/77"));
    }
}

TEST_F(ShareMounts, AFailedUnmountKeepsTheShareForALaterTry) {
    FileShareAutoMountManager m(2, 3, 77, folder, "");
    ASSERT_FALSE(m.mountPath(kVol, "/srv/share").IsError());
    rec.setUmountStatus(1);
    EXPECT_TRUE(m.unmountPath(kVol, "/srv/share").IsError());
    std::string local;
    EXPECT_FALSE(m.translatePath(local, "/srv/share/x").IsError());
    EXPECT_TRUE(exists(folder + "/77/srv/share")) << "the mount point stays while the share may be mounted";
    rec.setUmountStatus(0);
    EXPECT_FALSE(m.unmountPath(kVol, "/srv/share").IsError());
    EXPECT_FALSE(exists(folder + "/77"));
}

}  // namespace
