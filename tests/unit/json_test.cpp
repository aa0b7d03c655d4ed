#include <gtest/gtest.h>
#include "core/json.hpp"
TEST(Json, Placeholder) { EXPECT_EQ(kelm::json::quote("<"), "\"\\u003c\""); }
