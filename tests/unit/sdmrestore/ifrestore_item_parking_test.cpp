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
    using cIFRestore::swapIn;
    using cIFRestore::swapOut;
    using IndexFreeSession::IndexFreeSession;

    // Every field of the session's current item, by name (an object by the path it holds, the
    // saved optional header by its bytes).
    Fields item() {
        std::string names;
        for (const std::string& n : m_pendingLinkNames) names += n + ";";
        const char* optHdr = static_cast<const char*>(m_delayedOptHdr);
        return {
            {"m_pendingLinkNames", names},
            {"g_bStubWithNoData", std::to_string(g_bStubWithNoData)},
            {"bDelayOpenObject", std::to_string(bDelayOpenObject)},
            {"m_hlRestoreObject", m_hlRestoreObject ? m_hlRestoreObject->getTranslatedPathname() : "none"},
            {"m_savedHeader", std::string(m_savedHeader.h_filename) + "/" + std::to_string(m_savedHeader.h_size)},
            {"m_savedPreHeader", std::string(m_savedPreHeader.name) + "/" + std::to_string(m_savedPreHeader.flags)},
            {"previousName", previousName},
            {"m_primaryLinkDest", m_primaryLinkDest},
            {"m_failedOpenPath", m_failedOpenPath},
            {"_RKHeaderCount", std::to_string(_RKHeaderCount)},
            {"bIgnoreOptHeaders", std::to_string(bIgnoreOptHeaders)},
            {"m_exchange", std::to_string(m_exchange)},
            {"m_delayedOpen", std::to_string(m_delayedOpen)},
            {"m_delayedOptHdr", optHdr ? std::string(optHdr, static_cast<size_t>(m_delayedOptHdrLen)) : "none"},
            {"m_delayedOptHdrLen", std::to_string(m_delayedOptHdrLen)},
            {"m_delayedOptHdrType", std::to_string(m_delayedOptHdrType)},
            {"m_savedCreationVersion", std::to_string(m_savedCreationVersion)},
            {"m_curWrittenBytes", std::to_string(m_curWrittenBytes)},
            {"m_curStoredBytes", std::to_string(m_curStoredBytes)},
            {"m_removePartialFile", std::to_string(m_removePartialFile)},
            {"hard-link base file", std::to_string(HlinkBaseFileRef())},
        };
    }

    // Gives every field of the current item a value of its own, unlike the item of any other n.
    void setItem(RecorderFactory& f, int n) {
        const std::string tag = "/item" + std::to_string(n);
        m_pendingLinkNames = {tag + "/link1", tag + "/link2"};
        g_bStubWithNoData = true;
        bDelayOpenObject = true;
        m_hlRestoreObject = new RecorderObject(&f, tag + "/carrier");
        m_savedHeader.clearAll();
        std::strcpy(m_savedHeader.h_filename, (tag + "/saved").c_str());
        m_savedHeader.h_size = 100u + static_cast<unsigned>(n);
        std::strcpy(m_savedPreHeader.name, (tag + "/pre").c_str());
        m_savedPreHeader.flags = 0x8;
        previousName = tag + "/group";
        m_primaryLinkDest = tag + "/primary";
        m_failedOpenPath = tag + "/failed";
        _RKHeaderCount = 10 + n;
        bIgnoreOptHeaders = true;
        m_exchange = true;
        m_delayedOpen = true;
        const std::string hdr = tag + "/opthdr";
        m_delayedOptHdr = std::malloc(hdr.size());
        std::memcpy(m_delayedOptHdr, hdr.data(), hdr.size());
        m_delayedOptHdrLen = static_cast<int>(hdr.size());
        m_delayedOptHdrType = 20 + n;
        m_savedCreationVersion = 30u + static_cast<uint32_t>(n);
        m_curWrittenBytes = 4000u + static_cast<unsigned>(n);
        m_curStoredBytes = 5000u + static_cast<unsigned>(n);
        m_removePartialFile = false;
        HlinkBaseFileRef() = true;
    }
};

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
    const Fields empty = s.item();
    s.setItem(f, 1);
    const Fields itemA = s.item();
    for (const auto& field : itemA) EXPECT_NE(empty.at(field.first), field.second) << field.first << " was not set";
    s.swapOut(&a);
    expectItem(s.item(), empty, "between buffers the session holds no item");

    s.swapIn(&b);
    expectItem(s.item(), empty, "another archive file's item starts with nothing of the first");
    s.setItem(f, 2);
    const Fields itemB = s.item();
    s.swapOut(&b);

    s.swapIn(&a);
    expectItem(s.item(), itemA, "the first archive file's item after the other's buffers");
    s.swapOut(&a);
    s.swapIn(&b);
    expectItem(s.item(), itemB, "the second archive file's item after the first's buffer");
    s.swapOut(&b);
    expectItem(s.item(), empty, "between buffers the session holds no item");

    // What the parked items own (the carriers' objects, the saved optional headers) goes with them.
    a.CleanRestoreObject();
    b.CleanRestoreObject();
}
