// A test environment that checks, after the tests of a program, that nothing
// they started is left running or unreaped. Register it once per program:
//   const auto* const kNoChildLeft = ::testing::AddGlobalTestEnvironment(new NoChildLeft);
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "testing/files.h"
#include "testing/processes.h"

namespace zelqa::testing {

class NoChildLeft : public ::testing::Environment {
 public:
  void TearDown() override {
    EXPECT_TRUE(eventually([] { return children_left() == 0; }, kHangLimit))
        << children_left() << " children left";
  }
};

}  // namespace zelqa::testing
