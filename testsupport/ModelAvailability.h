#pragma once

// What a test does when the model it needs was not available to the build.
// Normally it is skipped; a build configured with VEYRA_REQUIRE_MODELS (the
// project's test command turns it on) fails it instead, so a missing model
// cannot pass unnoticed.
#include <gtest/gtest.h>

#if defined(VEYRA_REQUIRE_MODELS) && VEYRA_REQUIRE_MODELS
#define VEYRA_MODEL_MISSING() GTEST_FAIL() << "required model missing: "
#else
#define VEYRA_MODEL_MISSING() GTEST_SKIP() << "model missing: "
#endif
