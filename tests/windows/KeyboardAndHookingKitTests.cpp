/*
 * Checks that right Control reads as neither down nor recently pressed in a test process with no
 * input, and that the hooking kit succeeds once and then reports AlreadyInitialized.
 */
#include "platform/HookingKit.h"
#include "platform/Keyboard.h"

#include <gtest/gtest.h>

TEST(Keyboard, RightControlIsNotPressedInAProcessWithoutInput)
{
    // Neither down (bit 15) nor pressed since the previous query (bit 0).
    EXPECT_EQ(Platform::GetAsyncKeyState(Platform::kVirtualKeyRightControl), 0);
    EXPECT_EQ(Platform::GetAsyncKeyState(Platform::kVirtualKeyRightControl), 0);
}

TEST(HookingKit, InitialisesOnceAndThenSaysSo)
{
    EXPECT_EQ(Platform::InitializeHookingKit(), Platform::HookStatus::Ok);
    EXPECT_EQ(Platform::InitializeHookingKit(), Platform::HookStatus::AlreadyInitialized);
}
