// The index-free engine parks the session's per-item state once per archive file between buffers:
// an archive file's item is there again, whole, at its next buffer, whatever items of other archive
// files were served in between, and the session holds none of it between buffers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "IndexFreeSession.h"
#include "RecorderFactory.h"

namespace {
using Fields = std::map<std::string, std::string>;

class ParkingEngine : public IndexFreeSession {
public:
    using cIFRestore::m_item;
    using cIFRestore::swapIn;
    using cIFRestore::swapOut;
    using IndexFreeSession::IndexFreeSession;
};

// Every field of an item, by name (an object by the path it holds, the saved optional header by
// its bytes).
Fields describe(const FsrItemState& i) {
    std::string names;
    for (const std::string& n : i.m_pendingLinkNames) names += n + ";";
    const char* optHdr = static_cast<const char*>(i.m_delayedOptHdr);
    return {
        {"m_pendingLinkNames", names},
        {"bStubWithNoData", std::to_string(i.bStubWithNoData)},
        {"bDelayOpenObject", std::to_string(i.bDelayOpenObject)},
        {"bIgnoreOptHeaders", std::to_string(i.bIgnoreOptHeaders)},
        {"m_hlRestoreObject", i.m_hlRestoreObject ? i.m_hlRestoreObject->getTranslatedPathname() : "none"},
        {"m_savedHeader", std::string(i.m_savedHeader.h_filename) + "/" + std::to_string(i.m_savedHeader.h_size)},
        {"m_savedPreHeader", std::string(i.m_savedPreHeader.name) + "/" + std::to_string(i.m_savedPreHeader.flags)},
        {"previousName", i.previousName},
        {"m_primaryLinkDest", i.m_primaryLinkDest},
        {"m_failedOpenPath", i.m_failedOpenPath},
        {"_RKHeaderCount", std::to_string(i._RKHeaderCount)},
        {"m_exchange", std::to_string(i.m_exchange)},
        {"m_delayedOpen", std::to_string(i.m_delayedOpen)},
        {"m_delayedOptHdr", optHdr ? std::string(optHdr, static_cast<size_t>(i.m_delayedOptHdrLen)) : "none"},
        {"m_delayedOptHdrLen", std::to_string(i.m_delayedOptHdrLen)},
        {"m_delayedOptHdrType", std::to_string(i.m_delayedOptHdrType)},
        {"m_savedCreationVersion", std::to_string(i.m_savedCreationVersion)},
        {"m_curWrittenBytes", std::to_string(i.m_curWrittenBytes)},
        {"m_curStoredBytes", std::to_string(i.m_curStoredBytes)},
        {"m_removePartialFile", std::to_string(i.m_removePartialFile)},
        {"m_isHlinkBaseFile", std::to_string(i.m_isHlinkBaseFile)},
    };
}

// Gives every field of the item a value of its own, unlike the item of any other n.
void fill(FsrItemState& i, RecorderFactory& f, int n) {
    const std::string tag = "/item" + std::to_string(n);
    i.m_pendingLinkNames = {tag + "/link1", tag + "/link2"};
    i.bStubWithNoData = true;
    i.bDelayOpenObject = true;
    i.bIgnoreOptHeaders = true;
    i.m_hlRestoreObject = new RecorderObject(&f, tag + "/carrier");
    std::strcpy(i.m_savedHeader.h_filename, (tag + "/saved").c_str());
    i.m_savedHeader.h_size = 100u + static_cast<unsigned>(n);
    std::strcpy(i.m_savedPreHeader.name, (tag + "/pre").c_str());
    i.m_savedPreHeader.flags = 0x8;
    i.previousName = tag + "/group";
    i.m_primaryLinkDest = tag + "/primary";
    i.m_failedOpenPath = tag + "/failed";
    i._RKHeaderCount = 10 + n;
    i.m_exchange = true;
    i.m_delayedOpen = true;
    const std::string hdr = tag + "/opthdr";
    i.m_delayedOptHdr = std::malloc(hdr.size());
    std::memcpy(i.m_delayedOptHdr, hdr.data(), hdr.size());
    i.m_delayedOptHdrLen = static_cast<int>(hdr.size());
    i.m_delayedOptHdrType = 20 + n;
    i.m_savedCreationVersion = 30u + static_cast<uint32_t>(n);
    i.m_curWrittenBytes = 4000u + static_cast<unsigned>(n);
    i.m_curStoredBytes = 5000u + static_cast<unsigned>(n);
    i.m_removePartialFile = false;
    i.m_isHlinkBaseFile = true;
}

// Field by field, so that a failure names the field that did not come back.
void expectItem(const Fields& got, const Fields& want, const char* when) {
    ASSERT_EQ(got.size(), want.size());
    for (const auto& field : want) EXPECT_EQ(got.at(field.first), field.second) << field.first << ", " << when;
}
}  // namespace

// Two archive files' items, set while their buffers are served and checked field by field each
// time they come back: a field the park left out would come back empty or as the other item's.
TEST(IndexFreeItemParking, EachArchiveFilesItemComesBackWholeAfterTheOthersBuffers) {
    RecorderFactory f;
    ParkingEngine s(&f);
    IFRestoreInfo a;
    IFRestoreInfo b;

    s.swapIn(&a);
    const Fields empty = describe(s.m_item);
    fill(s.m_item, f, 1);
    const Fields itemA = describe(s.m_item);
    for (const auto& field : itemA) EXPECT_NE(empty.at(field.first), field.second) << field.first << " was not set";
    s.swapOut(&a);
    expectItem(describe(s.m_item), empty, "between buffers the session holds no item");

    s.swapIn(&b);
    expectItem(describe(s.m_item), empty, "another archive file's item starts with nothing of the first");
    fill(s.m_item, f, 2);
    const Fields itemB = describe(s.m_item);
    s.swapOut(&b);

    s.swapIn(&a);
    expectItem(describe(s.m_item), itemA, "the first archive file's item after the other's buffers");
    s.swapOut(&a);
    s.swapIn(&b);
    expectItem(describe(s.m_item), itemB, "the second archive file's item after the first's buffer");
    s.swapOut(&b);
    expectItem(describe(s.m_item), empty, "between buffers the session holds no item");

    // What the parked items own (the carriers' objects, the saved optional headers) goes with them.
    a.CleanRestoreObject();
    b.CleanRestoreObject();
}
