// A scratch folder per test, and assertions on the state of a path that name the path.
//
// FsrScratchTest gives each test a fresh folder (`scratch`). When the test failed, the folder is
// kept and its path printed (FsrTempTree does so for every tree); a passing test's folder is removed.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <string>

#include "FsrTempTree.h"

class FsrScratchTest : public ::testing::Test {
protected:
    // Goes after the fixture's TearDown, so every failure of the test counts.
    FsrTempTree scratch;
};

// The permission bits of the item at path under `mask`, not following a final symbolic link.
::testing::AssertionResult FsrHasMode(const std::string& path, mode_t mode, mode_t mask = 07777);
// The item at path is of `kind` (S_IFREG, S_IFDIR, S_IFLNK, ...), not following a final symbolic link.
::testing::AssertionResult FsrHasKind(const std::string& path, mode_t kind);
// The item at path is a symbolic link whose target text is `target`.
::testing::AssertionResult FsrIsLinkTo(const std::string& path, const std::string& target);
// Both names are the same inode (hard links of one file); when it holds, the message says so, so
// EXPECT_FALSE reads as "are separate files".
::testing::AssertionResult FsrAreHardLinked(const std::string& a, const std::string& b);
// Nothing at path, not even a dangling symbolic link.
::testing::AssertionResult FsrIsAbsent(const std::string& path);
