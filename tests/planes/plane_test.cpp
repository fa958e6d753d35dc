#include "planes/plane.h"

#include <gtest/gtest.h>

TEST(Planes, Placeholder) { SUCCEED(); }
