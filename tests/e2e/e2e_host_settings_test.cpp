// The host program's job settings: the user's settings file as it is, with the job's own folders
// set over it and the defaults it adds only where the user set nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "E2eRestoreFixture.h"
#include "config/HBPlatformInfo.h"

namespace {

class HostSettings : public E2eRestore {};

TEST_F(HostSettings, JobFoldersOverrideTheUsersAndTheUsersOtherSettingsStay) {
    const struct {
        const char* name;
        std::string user;      // the user's settings file after the fixture's lines
        const char* interval;  // progress interval the job must use
        const char* client;    // client name the job must use ("" : this host's name)
    } cases[] = {
        {"user sets interval, client and a results folder",
         "\n[GlobalParam]\nUpdateRecoverySec=7\n[Platform]\nsClientName=someclient\n"
         "[FleetClient]\ndJOBRESULTSDIR=/nowhere\n[Job]\ndJobFilesDir=/nowhere",  // no final line feed
         "7", "someclient"},
        {"user sets none of them", "", "1", ""},
    };
    makeTree("small", "tree", {"--files", "3", "--size", "100"});
    pack({at("tree")});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(at("settings")) << "[FileSystemAgent]\nnCreateRawDeviceOnRestore=1\nnRestoreSockets=1\n"
                                      << c.user;
        ToolRun r = restore({"--dest", at("out-" + std::to_string(jobId + 1)), "--source", at("tree") + ":2"});
        ASSERT_EQ(0, r.status) << r.out << r.err << lastLog();
        EXPECT_FALSE(lastResults().empty()) << "the results went to the job's folder";

        HBPlatformInfo::setSettingsFile(results + "/settings");
        HBPlatformInfo job;
        std::string v;
        EXPECT_TRUE(job.getString("FleetClient", "dJOBRESULTSDIR", v) && v == results) << v;
        EXPECT_TRUE(job.getString("Job", "dJobFilesDir", v) && v == results + "/jobs") << v;
        EXPECT_TRUE(job.getString("EventManager", "dEVLOGDIR", v) && v == results) << v;
        EXPECT_TRUE(job.getString("GlobalParam", "UpdateRecoverySec", v) && v == c.interval) << v;
        EXPECT_TRUE(job.getString("FileSystemAgent", "nRestoreSockets", v) && v == "1") << v;
        std::string host = job.getHostName();
        EXPECT_TRUE(job.getString("Platform", "sClientName", v) && v == (*c.client ? c.client : host.c_str())) << v;
        HBPlatformInfo::setSettingsFile("");
    }
}

}  // namespace
