// The configuration-table stand-in: client questions by name, host name and GUID, and the
// application, backup-set and subclient look-ups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FsrTempTree.h"
#include "config/HBPlatformInfo.h"
#include "db/ConfigApps.h"
#include "db/HBClient.h"

namespace {

// Points the client and application look-ups at a small table in a temporary tree, and undoes both
// the settings path and the client table afterwards.
class ConfigDb : public ::testing::Test {
protected:
    FsrTempTree tree;
    void SetUp() override {
        // Client alpha has every identifying field but no refcopy, while beta has refcopy and
        // nothing else, so each can show what an absent field answers.
        tree.writeFile("config",
                       "# clients\n"
                       "client alpha id=7 guid=G-1 short=al host=alpha.lan mangled=alpha*alpha.lan os=linux\n"
                       "client beta refcopy=1\n"
                       "application client=7 type=104 instance=2 id=30 backupset=40\n"
                       "subclient backupset=40 id=50 name=a default=0\n"
                       "subclient backupset=40 id=51 name=b default=1 dir=/var/b\n");
        tree.writeFile("settings", "[ConfigDb]\nsTableFile=" + tree.path("config") + "\n");
        HBPlatformInfo::setSettingsFile(tree.path("settings"));
    }
    void TearDown() override {
        HBPlatformInfo::setSettingsFile("");
        // HBClient keeps a table of its own beyond the settings path, so it is cleared too, or
        // entries could carry over into the next test.
        HBClient::clearTable();
    }
};

TEST_F(ConfigDb, ClientsAreFoundByWhatTheLookUpNames) {
    // The kind decides which fields are compared. A look-up by name does not accept the host name
    // alpha.lan, but a look-up by host name does accept the plain name alpha. An empty name
    // matches no client.
    struct Case {
        const char* name;
        int kind;
        bool found;
    } cases[] = {
        {"alpha", HBClient::kByName, true},
        {"alpha.lan", HBClient::kByName, false},
        {"alpha.lan", HBClient::kByHostName, true},
        {"alpha", HBClient::kByHostName, true},
        {"G-1", HBClient::kByGuid, true},
        {"alpha", HBClient::kByGuid, false},
        {"", HBClient::kByName, false},
        {"gamma", HBClient::kByName, false},
    };
    for (const Case& c : cases) {
        HBClient client(c.name, c.kind, 0);
        unsigned long long id = 0;
        std::string shortName;
        // Constructing a client reports nothing about whether it exists; that comes out as ENOENT
        // from each question, and the two asked here must agree.
        EXPECT_EQ(c.found ? 0 : ENOENT, client.getClientId(id, nullptr)) << c.name << " " << c.kind;
        EXPECT_EQ(c.found ? 0 : ENOENT, client.getShortName(shortName)) << c.name << " " << c.kind;
        if (c.found) {
            EXPECT_EQ(7u, id);
        }
    }
}

TEST_F(ConfigDb, UnknownFieldsAreFailedAnswers) {
    HBClient beta("beta", HBClient::kByName, 0);
    bool refCopy = false;
    EXPECT_EQ(0, beta.isReferenceCopyClient(refCopy));
    EXPECT_TRUE(refCopy);
    std::string text;
    EXPECT_EQ(ENOENT, beta.getShortName(text));
    EXPECT_EQ(ENOENT, beta.getNetworkHostnameMangled(text));
    EXPECT_EQ(ENOENT, beta.getOSId(text));
    // A failed OS look-up still fills the text with "unknown", so callers that only print it have
    // something to show.
    EXPECT_EQ("unknown", text);
    HBClient alpha("alpha", HBClient::kByName, 0);
    // alpha's line says nothing about refcopy, and that is a failed answer, not a plain "no".
    EXPECT_EQ(ENOENT, alpha.isReferenceCopyClient(refCopy));
    EXPECT_EQ(0, alpha.getOSId(text));
    EXPECT_EQ("linux", text);
    // Without a table nothing is known.
    HBPlatformInfo::setSettingsFile("");
    // alpha was made and answered while the table was still there, yet it fails now: the object
    // does not go on answering from what it found earlier.
    EXPECT_EQ(ENOENT, alpha.getOSId(text));
    EXPECT_EQ("unknown", text);
}

TEST_F(ConfigDb, ApplicationsLeadToTheDefaultSubclientsDirectory) {
    std::vector<ApplicationId> apps;
    // Client 7 has the application on instance 2 only, so the same question for instance 3 is
    // ENOENT and not an empty success.
    EXPECT_EQ(ENOENT, ClientApplicationList::getApplications(2, 7, 104, 3, apps));
    ASSERT_EQ(0, ClientApplicationList::getApplications(2, 7, 104, 2, apps));
    BackupSet set;
    // The walk goes from the application to backup set 40 and from there to its subclients 50 and
    // 51, each step using the number the one before it gave.
    ASSERT_TRUE(apps.at(0).getBackupSet(set));
    std::vector<unsigned long long> ids;
    std::vector<std::string> names;
    ASSERT_EQ(0, ClientApplicationList::getSubclientList(set.getBackupSetId(), ids, names, 5));
    EXPECT_EQ((std::vector<unsigned long long>{50, 51}), ids);
    // The flag starts as true so that the false checked below must have been written by the call.
    bool isDefault = true;
    EXPECT_EQ(0, Subclient(50).isDefaultSubclient(isDefault));
    EXPECT_FALSE(isDefault);
    std::string dir;
    // Subclient 50 has no dir field. This function reports that as -1, unlike the look-ups above,
    // which return an errno value.
    EXPECT_EQ(-1, GetSubclientDirAndFiles(2, 50, dir));
    EXPECT_EQ(0, GetSubclientDirAndFiles(2, 51, dir));
    EXPECT_EQ("/var/b", dir);
    std::string client, host;
    // The star divides the client name from the host name, so the part after it is the host.
    // Without a star the whole text is taken as the host name.
    DemangleHostName("alpha*alpha.lan", client, host);
    EXPECT_EQ("alpha.lan", host);
    DemangleHostName("plain", client, host);
    EXPECT_EQ("plain", host);
}

}  // namespace
