// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The state folder of an in-process test's rack: the engines under test
// keep their records of the boards in the rack, never in the machine's
// folder, and never in another test's.
#include "testing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using zirnsim::testing::BoardSpec;
using zirnsim::testing::ScopedRack;

constexpr const char *kVariable = "ZIRN_STATE_DIR";

std::optional<std::string> state_folder() {
    const char *value = std::getenv(kVariable);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// Puts the variable back as this process had it.
class ScopedRackState : public ::testing::Test {
  protected:
    void TearDown() override {
        if (before_) {
            ::setenv(kVariable, before_->c_str(), 1);
        } else {
            ::unsetenv(kVariable);
        }
    }
    std::optional<std::string> before_ = state_folder();
};

TEST_F(ScopedRackState, EachRackHasItsOwnAndTakesItBack) {
    ::unsetenv(kVariable);
    std::string first;
    {
        ScopedRack rack({BoardSpec{.index = 0, .type = 3}});
        first = (rack.dir() / "state").string();
        EXPECT_EQ(state_folder(), first);
    }
    EXPECT_EQ(state_folder(), std::nullopt);
    ScopedRack next({BoardSpec{.index = 0, .type = 3}});
    EXPECT_EQ(state_folder(), (next.dir() / "state").string());
    EXPECT_NE(state_folder(), first);
}

TEST_F(ScopedRackState, AFolderTheTestNamesStays) {
    ::setenv(kVariable, "/nonexistent/records", 1);
    {
        ScopedRack rack({BoardSpec{.index = 0, .type = 3}});
        EXPECT_EQ(state_folder(), "/nonexistent/records");
    }
    EXPECT_EQ(state_folder(), "/nonexistent/records");
}

} // namespace
