/*
 * Gives the test program's main thread a CSThread context, as the server's entry
 * does, so that throws, try frames and recursive locks work in tests. Include it
 * once in every test program that uses the library.
 */
#pragma once

#include "CSThread.h"

#include <gtest/gtest.h>

namespace {
class CSTestContext : public ::testing::Environment {
public:
    void SetUp() override { CSThread::startUp(); }
    void TearDown() override { CSThread::shutDown(); }
};
[[maybe_unused]] const ::testing::Environment *const gCSTestContext =
    ::testing::AddGlobalTestEnvironment(new CSTestContext);
} // namespace
