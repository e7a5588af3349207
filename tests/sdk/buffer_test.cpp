#include "sdk/buffer.h"
#include <gtest/gtest.h>
TEST(Buffer, Placeholder) { lumora::lm_buffer b; lumora::buffer_init(&b); EXPECT_EQ(b.size, 0u); }
