// Every unit test starts from the fake's default script and an empty call log.
#pragma once

#include <gtest/gtest.h>

#include "fake_platform.h"

class FakePlatformTest : public testing::Test {
protected:
    void SetUp() override { fake::reset(); }
};
