// What the loader and user32 make of the agent's manifest at process start. This program
// carries the agent's manifest as its own (manifest_test.rc); tests/windows/pe_image_test.cpp
// reads the text in the built agent.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>

#include "win32.h"

namespace {

using U = std::uintptr_t;

const SystemProc procQueryActCtxSettings(L"kernel32.dll", "QueryActCtxSettingsW");
const SystemProc procGetThreadDpiAwarenessContext(L"user32.dll", "GetThreadDpiAwarenessContext");
const SystemProc procGetAwarenessFromDpiAwarenessContext(L"user32.dll",
                                                         "GetAwarenessFromDpiAwarenessContext");
const SystemProc procAreDpiAwarenessContextsEqual(L"user32.dll", "AreDpiAwarenessContextsEqual");

constexpr U dpiAwarenessPerMonitorAware = 2;  // DPI_AWARENESS_PER_MONITOR_AWARE
constexpr U dpiAwarenessContextPerMonitorAwareV2 = static_cast<U>(-4);  // ..._PER_MONITOR_AWARE_V2

// A setting of the process's default activation context, which the loader made from the
// manifest; nullopt when it has none.
std::optional<std::wstring> manifestSetting(const wchar_t* ns, const wchar_t* name) {
    wchar_t value[128] = {};
    SIZE_T written = 0;
    if (static_cast<std::uint32_t>(procQueryActCtxSettings.call(
            U{0}, U{0}, reinterpret_cast<U>(ns), reinterpret_cast<U>(name),
            reinterpret_cast<U>(value), U{std::size(value)}, reinterpret_cast<U>(&written))) == 0) {
        return std::nullopt;
    }
    return std::wstring(value);
}

bool underWine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

}  // namespace

TEST(AgentManifest, TheLoaderHasItsDpiSettings) {
    // Windows 10 1607 and later read dpiAwareness, older versions dpiAware.
    EXPECT_EQ(
        manifestSetting(L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"dpiAwareness"),
        L"PerMonitorV2, system");
    EXPECT_EQ(
        manifestSetting(L"http://schemas.microsoft.com/SMI/2005/WindowsSettings", L"dpiAware"),
        L"true");
}

TEST(AgentManifest, TheProcessStartsPerMonitorAware) {
    ASSERT_NE(procGetThreadDpiAwarenessContext.address(), nullptr);
    ASSERT_NE(procGetAwarenessFromDpiAwarenessContext.address(), nullptr);
    ASSERT_NE(procAreDpiAwarenessContextsEqual.address(), nullptr);
    const U context = procGetThreadDpiAwarenessContext.call();
    EXPECT_EQ(static_cast<std::uint32_t>(procGetAwarenessFromDpiAwarenessContext.call(context)),
              dpiAwarenessPerMonitorAware);
    const bool v2 = static_cast<std::uint32_t>(procAreDpiAwarenessContextsEqual.call(
                        context, dpiAwarenessContextPerMonitorAwareV2)) != 0;
    // Wine 8 starts every process per-monitor aware, version 1, whatever its manifest says (and
    // refuses to change it), so there only the settings above show the manifest read.
    if (!underWine()) {
        EXPECT_TRUE(v2) << "per-monitor, but not version 2";
    }
}
