// Buffer-handler tests against the real factory and restore objects: an intake session whose
// factory restores below a temporary destination (source path "/src", strip level 1).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "IntakeSession.h"
#include "RestoreKindsFixture.h"
#include "factory/clRestoreUnixFactory.h"
#include "intake/clRestoreGen.h"
#include "objects/clRestorePathSafety.h"

class RealFactoryIntake : public ::testing::Test {
protected:
    // Starts the job with these option bits (the destination and strip bits are always set). As in
    // a job, what the factory reads of the session is there before it is made: the init data and,
    // with destInParams, the job's parameters naming the destination.
    void start(unsigned long options, bool destInParams = false) {
        s.useStatistics(10);
        s.useInitData(29, 10);
        k.reset(new RestoreKindsFixture(options, &s, [&](const std::string& dest) {
            if (!destInParams) return;
            s.m_setParams = new FSRSetParams();
            s.m_setParams->destPath = strdup(dest.c_str());
        }));
        FsrRestorePathGuard::instance().beginJob(k->dest());
        s.useFactory(&k->factory());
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
