// Buffer-handler tests against the real factory and restore objects: an intake session whose
// factory restores below a temporary destination (source path "/src", strip level 1).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "IntakeSession.h"
#include "RestoreKindsFixture.h"
#include "factory/clRestoreUnixFactory.h"
#include "intake/clRestoreGen.h"
#include "objects/clRestorePathSafety.h"

class RealFactoryIntake : public ::testing::Test {
protected:
    // Starts the job with these option bits (the destination and strip bits are always set).
    void start(unsigned long options) {
        k.reset(new RestoreKindsFixture(options, &s));
        FsrRestorePathGuard::instance().beginJob(k->dest());
        s.useFactory(&k->factory());
        s.useStatistics(10);
        s.useInitData(29, 10);
    }
    void TearDown() override {
        s.dropOpenItem();
        FsrRestorePathGuard::instance().endJob();
        k.reset();
    }
    // The host-order header of "/src/<name>".
    RKFileHeader header(const std::string& name, uint32_t flags = 0, uint32_t osType = 0,
                        uint64_t mode = S_IFREG | 0644) {
        KindsItem item;
        item.name = name;
        item.flags = flags;
        item.osType = osType;
        item.mode = mode;
        return k->header(item);
    }
    uint64_t failed() { return s.m_stats->getNumFilesFailed(); }
    uint64_t succeeded() { return s.m_stats->getNumFilesSucceeded(); }

    IntakeSession s;
    std::unique_ptr<RestoreKindsFixture> k;
};
