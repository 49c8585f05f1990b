// A parameterized suite whose tests share one staged install without the
// plug-in, made once for the suite: when the first way fails, every way
// fails, and the host's caches are never dropped.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "staged_install.h"

namespace e2e {

template <typename Param>
class StagedInstallSuite : public ::testing::TestWithParam<Param> {
protected:
    static void SetUpTestSuite() { install_ = std::make_unique<StagedInstall>(PlugIn::kAbsent); }
    static void TearDownTestSuite() { install_.reset(); }
    static inline std::unique_ptr<StagedInstall> install_;
};

}  // namespace e2e
