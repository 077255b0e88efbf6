#include "platform/ModulePin.h"

#include <gtest/gtest.h>
#include <windows.h>

// A pinned library stays in the process after its last FreeLibrary; code of
// the caller's own module is never pinned.
TEST(ModulePin, KeepsALibraryLoadedPastItsLastFreeButNeverTheCallersOwnModule)
{
    HMODULE library = ::LoadLibraryW(L"version.dll");
    ASSERT_NE(library, nullptr);
    const auto code = reinterpret_cast<const void*>(::GetProcAddress(library, "GetFileVersionInfoSizeW"));
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(Platform::PinModuleHolding(code), Platform::ModulePin::Pinned);
    ::FreeLibrary(library);
    EXPECT_NE(::GetModuleHandleW(L"version.dll"), nullptr);

    EXPECT_EQ(Platform::PinModuleHolding(reinterpret_cast<const void*>(&Platform::PinModuleHolding)),
              Platform::ModulePin::CallersOwnModule);
    EXPECT_EQ(Platform::PinModuleHolding(nullptr), Platform::ModulePin::Failed);
}
