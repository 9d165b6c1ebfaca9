// Extents follow their container: an extent is written only into the file this job made or
// replaced at its container's name; where the job kept the container (the overwrite rule) or
// found something there that it did not settle, the extent is skipped with that code and writes
// nothing. Driven through the buffer handlers against the real factory and objects.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "FsrJobOptions.h"
#include "FsrMessageIds.h"
#include "FsrTempTree.h"
#include "RealFactoryIntake.h"
#include "StreamBuilder.h"
#include "pipeline/IndexHeader.h"

namespace {

std::vector<unsigned char> headerOf(const RKFileHeader& h) { return BufferOf(HeaderPayload(h)); }

class Extents : public RealFactoryIntake {
protected:
    // The container item "/src/big.img" with its own data.
    void container(const std::string& data) {
        RKFileHeader h = header("big.img", RKF_CONTAINER_FILE);
        h.h_size = data.size();
        s.route(PL_FS_HDR, headerOf(h));
        s.route(PL_DATA, data);
        s.route(PL_FS_EOF, std::string());
    }
    // Extent n of "/src/big.img" at offset; the code its item ended with.
    unsigned long extent(int n, uint64_t offset, const std::string& data) {
        RKFileHeader h = header("big.img-extent", RKF_LONG_PATH | RKF_EXTENT);
        h.h_offset = offset;
        h.h_size = data.size();
        s.route(PL_FS_HDR, headerOf(h));
        s.route(PL_FS_INDEX_HDR,
                BufferOf(EncodeIndexHeader({{INDEX_META_REAL_PATH, "/src/big.img/" + std::to_string(n)}}, false)));
        s.route(PL_DATA, data);
        s.route(PL_FS_EOF, std::string());
        return k->factory().getErrCode();
    }
};

enum There { kNothing, kUsersNewerFile, kHardLinkedName };
struct Case {
    const char* what;
    bool overwrite;  // the rule "always", else "newer"
    There there;
    bool containerItem;
    const char* after;  // what the name holds after both extents
    bool extentsWritten;
    uint32_t cause = FSR_CAUSE_NONE;  // a skipped extent's cause, where the case decides it
};
const Case kCases[] = {
    {"newer, nothing there", false, kNothing, true, "xxxxyyyyCCCC", true},
    {"newer, the user's newer file: kept with the container", false, kUsersNewerFile, true, "user's newer", false},
    {"always, the user's newer file: replaced with the container", true, kUsersNewerFile, true, "xxxxyyyyCCCC", true},
    {"always, a hard-linked name: a file of its own", true, kHardLinkedName, true, "xxxxyyyyCCCC", true},
    {"newer, a hard-linked name newer: kept", false, kHardLinkedName, true, "user's newer", false},
    {"no container item, nothing there: the first extent makes it", true, kNothing, false, "xxxxyyyy", true},
    {"no container item, the user's file: left alone", true, kUsersNewerFile, false, "user's newer", false,
     FSR_CAUSE_CONTAINER_NOT_IN_JOB},
};

class ExtentCases : public Extents, public ::testing::WithParamInterface<Case> {};

TEST_P(ExtentCases, AreWrittenOnlyIntoTheContainerTheJobMadeOrReplaced) {
    const Case& c = GetParam();
    start(c.overwrite ? FSR_OPT_OVERWRITE : 0);
    const std::string name = k->destPath("big.img");
    const std::string other = k->dest() + "/other-name";
    if (c.there != kNothing) {
        std::ofstream(name) << "user's newer";
        const struct timespec future[2] = {{2000000000, 0}, {2000000000, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, name.c_str(), future, 0));
    }
    if (c.there == kHardLinkedName) {
        ASSERT_EQ(0, ::link(name.c_str(), other.c_str()));
    }
    if (c.containerItem) container("CCCCCCCCCCCC");
    const unsigned long first = extent(0, 0, "xxxx");
    const unsigned long second = extent(1, 4, "yyyy");
    if (c.cause != FSR_CAUSE_NONE) {
        EXPECT_EQ(c.cause, k->factory().getErrCause()) << "the skipped extent names its container's cause";
    }
    EXPECT_EQ(c.after, FsrReadFile(name));
    if (c.extentsWritten) {
        EXPECT_EQ(0u, first);
        EXPECT_EQ(0u, second);
    } else {
        EXPECT_NE(0u, first) << "a skipped extent is not reported restored";
        EXPECT_NE(0u, second);
    }
    // The file's other name keeps what it held.
    if (c.there == kHardLinkedName) {
        EXPECT_EQ("user's newer", FsrReadFile(other));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ExtentCases, ::testing::ValuesIn(kCases));

}  // namespace
