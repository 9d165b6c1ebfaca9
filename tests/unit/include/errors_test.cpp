/*
 * Checks how error values are built, recognised, extended and printed. The FXErrorUtil builders
 * turn a Win32, errno or message code and a formatted text into a CTqError with a negative code,
 * and the inspectors recognise an error only when its kind matches too. A built error carries a
 * detail record to which Push adds one frame per call, while the code stays the same. Copies share
 * that record, so a frame pushed through one copy shows in the others. AsString renders the code
 * and the frames in the level of detail asked for.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "CTqError.h"
#include "util/FXErrorPrivate.h"
#include "util/FXErrorUtil.h"

namespace {

struct SignCase {
    const char* what;
    CTqError error;
    bool isError;
};

TEST(ErrorValues, NegativeCodesAreErrorsAndBuildersAreNegative) {
    // The sign bit alone decides: zero and positive codes are no errors. The rows with code 0
    // matter because a failure may be reported while the system's last error is 0; the builders
    // must still return an error then, or the failure would pass for success.
    const SignCase cases[] = {
        {"default", CTqError(), false},
        {"Success()", CTqError::Success(), false},
        {"positive message id", CTqError(0x17000040), false},
        {"HRESULT 0x80070057", CTqError(static_cast<int32_t>(0x80070057u)), true},
        {"top bit only", CTqError(static_cast<int32_t>(0x80000000u)), true},
        {"-1", CTqError(-1), true},
        {"ErrorWin32 0x65b", FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, 0x65b, "x"), true},
        {"ErrorWin32 14", FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, 14, "x"), true},
        {"ErrorWin32 0", FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, 0, "x"), true},
        {"ErrorErrNo ENOENT", FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOENT, "x"), true},
        {"ErrorErrNo 0", FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, 0, "x"), true},
        {"ErrorEventMessage", FXErrorUtil::ErrorEventMessage(FX_CODE_LOCATION, 0x17000017u, "x"), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.IsError(), c.isError) << c.what;
        EXPECT_EQ(c.error.GetCode() < 0, c.isError) << c.what;
    }
}

TEST(ErrorValues, CodesOfTheBuilders) {
    // The Win32 code goes into the low 16 bits under 0x80070000, so 0x65b becomes 0x8007065b and
    // 14 becomes 0x8007000e.
    EXPECT_EQ(static_cast<uint32_t>(FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, 0x65b, "t").GetCode()), 0x8007065Bu);
    EXPECT_EQ(static_cast<uint32_t>(FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, 14, "t").GetCode()), 0x8007000Eu);
    // A code that is already an HRESULT is kept as it is.
    EXPECT_EQ(static_cast<uint32_t>(
                  FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, static_cast<int32_t>(0x80070057u), "t").GetCode()),
              0x80070057u);
    EXPECT_EQ(FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOENT, "t").GetCode(), FXErrorUtil::HResultFromErrNo(ENOENT));
    // Setting the top bit turns the message id into a negative code: 0x1c000082 | 0x80000000 =
    // 0x9c000082.
    EXPECT_EQ(static_cast<uint32_t>(FXErrorUtil::ErrorEventMessage(FX_CODE_LOCATION, 0x1c000082u, "t").GetCode()),
              0x9c000082u);
}

TEST(ErrorValues, InspectorsAnswerOnlyForTheirKind) {
    const CTqError enoent = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOENT, "open [%s]", "/x");
    EXPECT_TRUE(FXErrorUtil::IsErrNo(enoent, ENOENT));
    EXPECT_FALSE(FXErrorUtil::IsErrNo(enoent, EACCES));
    // Zero is the answer for an error that was not built from a message id.
    EXPECT_EQ(FXErrorUtil::GetEventMessage(enoent), 0u);

    // Win32 code 2 has the same low bits as ENOENT but is not an errno error.
    const CTqError win2 = FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, 2, "t");
    EXPECT_FALSE(FXErrorUtil::IsErrNo(win2, ENOENT));
    // A success has code 0 but does not count as errno 0.
    EXPECT_FALSE(FXErrorUtil::IsErrNo(CTqError(), 0));

    const CTqError ev = FXErrorUtil::ErrorEventMessage(FX_CODE_LOCATION, 0x17000017u, "t");
    // The id comes back without the top bit that the builder set, so it can be compared with the
    // plain message constant.
    EXPECT_EQ(FXErrorUtil::GetEventMessage(ev), 0x17000017u);
    EXPECT_FALSE(FXErrorUtil::IsErrNo(ev, 0x17));
}

CTqError Inner() { return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, 0x65b, "m_internal not set"); }

CTqError Outer() {
    CTqError e = Inner();
    // Push adds this frame to the error received from Inner and leaves its code alone, so the
    // caller still sees 0x8007065b with both texts.
    if (e.IsError()) return e.Push(FX_CODE_LOCATION, "while translating [%s]", "Album/IMG_1.jpg");
    return e;
}

TEST(ErrorValues, FramesAccumulateAndShowInTheText) {
    CTqError e = Outer();
    // Without a text, Push records just the location; this is the empty third frame checked below.
    e.Push(FX_CODE_LOCATION);
    ASSERT_TRUE(e.GetDetail());
    const auto frames = e.GetDetail()->Frames();
    // Frames are in the order they were added, so index 0 is where the error arose and the last
    // one is the outermost caller.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].text, "m_internal not set");
    EXPECT_NE(frames[0].function.find("Inner"), std::string::npos);
    EXPECT_NE(frames[0].file.find("errors_test.cpp"), std::string::npos);
    EXPECT_GT(frames[0].line, 0);
    EXPECT_EQ(frames[1].text, "while translating [Album/IMG_1.jpg]");
    EXPECT_NE(frames[1].function.find("Outer"), std::string::npos);
    EXPECT_TRUE(frames[2].text.empty());

    const std::string text = e.AsString();
    EXPECT_NE(text.find("0x8007065b"), std::string::npos) << text;
    EXPECT_NE(text.find("m_internal not set"), std::string::npos) << text;
    EXPECT_NE(text.find("while translating [Album/IMG_1.jpg]"), std::string::npos) << text;
    // The messages form joins the texts with "; " and skips the empty third frame, so no separator
    // is left at the end.
    EXPECT_EQ(e.AsString(eErrorOutputMessages), "m_internal not set; while translating [Album/IMG_1.jpg]");
    const std::string full = e.AsString(eErrorOutputFull);
    // The full form also gives the original code in decimal: 0x65b is 1627.
    EXPECT_NE(full.find("win32 1627"), std::string::npos) << full;
    EXPECT_NE(full.find("Outer"), std::string::npos) << full;
}

TEST(ErrorValues, CopiesShareTheDetail) {
    CTqError a = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EACCES, "first");
    CTqError b = a;
    CTqError c;
    c = a;
    EXPECT_EQ(b.GetCode(), a.GetCode());
    EXPECT_EQ(c.GetCode(), a.GetCode());
    // Pushing through b makes a's frame count 2. Code that wants to annotate a copy without
    // touching the original cannot rely on plain assignment.
    b.Push(FX_CODE_LOCATION, "second");
    EXPECT_EQ(a.GetDetail()->Frames().size(), 2u);
    EXPECT_EQ(c.GetDetail().get(), a.GetDetail().get());
}

TEST(ErrorValues, TextOfSuccessAndOfBareCodes) {
    EXPECT_EQ(CTqError::Success().AsString(), "Success");
    EXPECT_EQ(CTqError(static_cast<int32_t>(0x80070057u)).AsString(), "Error 0x80070057");
    // Pushing onto a success keeps it a success.
    CTqError ok;
    ok.Push(FX_CODE_LOCATION, "note");
    EXPECT_FALSE(ok.IsError());
}

TEST(ErrorValues, LongTextsAreKeptWhole) {
    // Finding the 5000 characters together with the closing bracket proves that formatting reached
    // the end of the text and did not stop at a fixed buffer size.
    const std::string longName(5000, 'n');
    const CTqError e = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENAMETOOLONG, "name [%s]", longName.c_str());
    EXPECT_NE(e.AsString().find(longName + "]"), std::string::npos);
}

}  // namespace
