// The Windows siblings for real: install directory, log file, single instance, processes.
#include <winsock2.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include "host.h"
#include "identity.h"
#include "instance.h"
#include "log.h"
#include "log_capture.h"
#include "paths.h"
#include "process.h"
#include "program_search.h"
#include "support.h"
#include "winrules.h"

namespace {

std::string lower(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

LocalTime fixedTime() {
    return {2026, 12, 15, 20, 1, 2};
}

}  // namespace

TEST(InstallDir, AppDataJoinedWithCorvaneRemote) {
    TempDir tmp;
    const std::string expected = tmp / "Roaming\\CorvaneRemote";
    struct Case {
        std::string appData;
    };
    std::string forward = tmp / "Roaming/";
    std::replace(forward.begin(), forward.end(), '\\', '/');
    const std::string variants[] = {tmp / "Roaming", tmp / "Roaming\\", tmp / "Roaming\\\\",
                                    forward, tmp / "x\\..\\Roaming"};
    for (const std::string& appData : variants) {
        ScopedEnv env("AppData", appData);
        Result<std::string> dir = installDir();
        ASSERT_TRUE(dir) << appData << ": " << dir.error().message();
        EXPECT_EQ(*dir, expected) << appData;
        EXPECT_TRUE(isDirectory(expected));
    }
    RemoveDirectoryW(widen(expected).c_str());
    ScopedEnv env("AppData", tmp / "Roaming");
    EXPECT_TRUE(installDir());
    EXPECT_TRUE(isDirectory(expected)) << "a deleted install directory comes back";
}

TEST(InstallDir, Failures) {
    for (const std::optional<std::string>& unset :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        ScopedEnv env("AppData", unset);
        Result<std::string> dir = installDir();
        ASSERT_FALSE(dir);
        EXPECT_EQ(dir.error().message(), "%AppData% is not defined");
    }
    TempDir tmp;
    writeFile(tmp / "file", "x");
    ScopedEnv env("AppData", tmp / "file");
    Result<std::string> dir = installDir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message().rfind("mkdir " + (tmp / "file") + ": ", 0), 0u)
        << dir.error().message();
}

TEST(SetupLogging, AppendsToAgentLogAndTheStdoutOfThatMoment) {
    TempDir tmp;
    ScopedEnv env("AppData", tmp.path());
    const std::string expectedPath = tmp / "CorvaneRemote\\agent.log";
    CreateDirectoryW(widen(tmp / "CorvaneRemote").c_str(), nullptr);
    writeFile(expectedPath, "2026/01/01 00:00:00 an earlier run\n");

    RecordedLog before;
    std::string path;
    {
        Logger logger(std::make_unique<RecordingSink>(before), fixedTime);
        const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
        UniqueHandle redirected(CreateFileW(widen(tmp / "stdout").c_str(), GENERIC_WRITE, 0,
                                            nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                            nullptr));
        SetStdHandle(STD_OUTPUT_HANDLE, redirected.get());
        path = setupLogging(installDirFile("agent.log"), logger);
        SetStdHandle(STD_OUTPUT_HANDLE, saved);  // as the pairing console will do later
        logger.write("after set-up");

        // Others may read and write the file while the agent holds it.
        UniqueHandle other(CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
        EXPECT_TRUE(other) << windowsErrorText(GetLastError());
        logger.replaceSinks({});  // closes the log file before the fixture's files go
    }
    EXPECT_EQ(path, expectedPath);
    EXPECT_EQ(before.text(), "");
    EXPECT_EQ(readFile(path),
              "2026/01/01 00:00:00 an earlier run\n2026/12/15 20:01:02 after set-up\n");
    EXPECT_EQ(readFile(tmp / "stdout"), "2026/12/15 20:01:02 after set-up\n");
    EXPECT_FALSE(GetFileAttributesW(widen(path).c_str()) & FILE_ATTRIBUTE_READONLY);
}

TEST(SetupLogging, NewFileIsWritableAndLinesEndWithLineFeedOnly) {
    TempDir tmp;
    ScopedEnv env("AppData", tmp.path());
    RecordedLog before;
    std::string path;
    {
        Logger logger(std::make_unique<RecordingSink>(before), fixedTime);
        path = setupLogging(installDirFile("agent.log"), logger);
        logger.write("one\n");
        logger.write("two");
        logger.replaceSinks({});
    }
    ASSERT_EQ(path, tmp / "CorvaneRemote\\agent.log") << before.text();
    EXPECT_EQ(readFile(path), "2026/12/15 20:01:02 one\n2026/12/15 20:01:02 two\n");
    EXPECT_FALSE(GetFileAttributesW(widen(path).c_str()) & FILE_ATTRIBUTE_READONLY);
}

TEST(SetupLogging, FailuresKeepLoggingToTheFirstDestination) {
    {
        ScopedEnv env("AppData", std::nullopt);
        RecordedLog before;
        Logger logger(std::make_unique<RecordingSink>(before), fixedTime);
        EXPECT_EQ(setupLogging(installDirFile("agent.log"), logger), "");
        EXPECT_EQ(before.text(),
                  "2026/12/15 20:01:02 could not resolve a config directory for logging: "
                  "%AppData% is not defined\n");
    }
    TempDir tmp;
    ScopedEnv env("AppData", tmp.path());
    CreateDirectoryW(widen(tmp / "CorvaneRemote").c_str(), nullptr);
    CreateDirectoryW(widen(tmp / "CorvaneRemote\\agent.log").c_str(), nullptr);
    RecordedLog before;
    Logger logger(std::make_unique<RecordingSink>(before), fixedTime);
    EXPECT_EQ(setupLogging(installDirFile("agent.log"), logger), "");
    const std::string path = tmp / "CorvaneRemote\\agent.log";
    EXPECT_EQ(before.text().rfind("2026/12/15 20:01:02 could not open log file " + quote(path) +
                                      ": open " + path + ": ",
                                  0),
              0u)
        << before.text();
}

TEST(LocalTime, IsTheMachinesLocalClock) {
    SYSTEMTIME before{};
    GetLocalTime(&before);
    const LocalTime now = localNow();
    EXPECT_EQ(now.year, before.wYear);
    EXPECT_EQ(now.month, before.wMonth);
    EXPECT_EQ(now.day, before.wDay);
    EXPECT_NEAR(now.hour * 3600 + now.minute * 60 + now.second,
                before.wHour * 3600 + before.wMinute * 60 + before.wSecond, 2);
}

TEST(CommandLine, CommandLineToArgvWSplitsItBack) {
    const std::vector<std::string> cases[] = {
        {"prog", "url.dll,FileProtocolHandler",
         "C:\\Users\\me\\AppData\\Roaming\\CorvaneRemote\\agent.log"},
        {"prog", "C:\\Program Files\\x y\\agent.log", ""},
        {"prog", "say \"hi\"", "tab\there", "trailing\\", "trailing space\\", "a\\\\\"b"},
        {"prog", "https://corvane.example/Public/Account-Remote-Devices.html?a=1&b=2"},
        {"prog", "caf\xc3\xa9 \xe6\x97\xa5"},
    };
    for (const auto& args : cases) {
        int argc = 0;
        LPWSTR* argv = CommandLineToArgvW(widen(windowsCommandLine(args)).c_str(), &argc);
        ASSERT_NE(argv, nullptr);
        std::vector<std::string> back;
        for (int i = 0; i < argc; ++i) {
            back.push_back(narrow(argv[i]));
        }
        LocalFree(argv);
        EXPECT_EQ(back, args) << windowsCommandLine(args);
    }
}

TEST(FindProgram, FindsSystemProgramsButNeverInTheCurrentDirectory) {
    Result<std::string> rundll32 = findProgram("rundll32");
    ASSERT_TRUE(rundll32) << rundll32.error().message();
    EXPECT_EQ(lower(*rundll32), "c:\\windows\\system32\\rundll32.exe");

    TempDir tmp;
    CreateDirectoryW(widen(tmp / "rel").c_str(), nullptr);
    writeFile(tmp / "planted.exe", "MZ");
    writeFile(tmp / "rel\\planted.exe", "MZ");
    wchar_t saved[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, saved);
    SetCurrentDirectoryW(widen(tmp.path()).c_str());
    {
        ScopedEnv path("PATH", ".;rel;;C:\\windows\\system32");
        Result<std::string> planted = findProgram("planted");
        EXPECT_FALSE(planted) << *planted;
        if (!planted) {
            EXPECT_EQ(planted.error().message(),
                      "\"planted\": executable file not found in %PATH%");
        }
    }
    SetCurrentDirectoryW(saved);
}

TEST(StartDetached, PassesArgumentsWithNullStandardHandles) {
    TempDir tmp;
    const std::string program = thisProgram();
    const std::string dir = program.substr(0, program.rfind('\\'));
    const std::string name = program.substr(dir.size() + 1);
    ScopedEnv path("PATH", dir + ";C:\\windows\\system32");
    ScopedEnv recordTo("CORVANE_TEST_RECORD", tmp / "record");

    const Result<void> started =
        startDetached({name.substr(0, name.size() - 4),
                       {"url.dll,FileProtocolHandler", "C:\\some dir\\agent.log", ""}});
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(eventually([&] {
        return GetFileAttributesW(widen(tmp / "record").c_str()) != INVALID_FILE_ATTRIBUTES;
    }));
    EXPECT_EQ(readFile(tmp / "record"),
              "arg:url.dll,FileProtocolHandler\narg:C:\\some dir\\agent.log\narg:\n"
              "stdin:char\nstdout:char\nstderr:char\n");
}

TEST(OpenWithOS, UsesRundll32FileProtocolHandler) {
    const Command command = openWithOSCommand("C:\\Users\\me\\agent.log");
    EXPECT_EQ(command.program, "rundll32");
    EXPECT_EQ(command.args, (std::vector<std::string>{"url.dll,FileProtocolHandler",
                                                      "C:\\Users\\me\\agent.log"}));
}

TEST(SingleInstance, OnlyOneListenerHoldsThePort) {
    // A port of our own, so this runs beside an agent that holds the real one.
    const std::uint16_t port = 47823;
    {
        SingleInstanceListener first;
        ASSERT_EQ(takeInstancePort(first, port), true);
        EXPECT_TRUE(portAccepts(port));
        SingleInstanceListener second;
        EXPECT_EQ(takeInstancePort(second, port), false) << "in use is no error";
        EXPECT_FALSE(second);
    }
    SingleInstanceListener again;
    EXPECT_EQ(takeInstancePort(again, port), true);
}

TEST(IdentityStore, FilesOnWindows) {
    TempDir tmp;
    ScopedEnv env("AppData", tmp.path());
    const std::string file = tmp / "CorvaneRemote\\device.json";
    Result<std::optional<DeviceIdentity>> nothing = loadDeviceIdentity();
    ASSERT_TRUE(nothing) << nothing.error().message();
    EXPECT_FALSE(*nothing);
    EXPECT_TRUE(isDirectory(tmp / "CorvaneRemote"));

    ASSERT_TRUE(saveDeviceIdentity({"a-long-device-id", "a-much-longer-first-secret"}));
    ASSERT_TRUE(saveDeviceIdentity({"", "s2"}));
    EXPECT_EQ(readFile(file), "{\n  \"device_id\": \"\",\n  \"device_secret\": \"s2\"\n}");
    EXPECT_FALSE(GetFileAttributesW(widen(file).c_str()) & FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(GetFileAttributesW(widen(file + ".tmp").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(loadDeviceIdentity().value(), (DeviceIdentity{"", "s2"}));

    SetFileAttributesW(widen(file).c_str(), FILE_ATTRIBUTE_READONLY);
    ASSERT_TRUE(clearDeviceIdentity()) << "a read-only file is deleted too";
    EXPECT_EQ(GetFileAttributesW(widen(file).c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(clearDeviceIdentity()) << "nothing to delete is fine";

    CreateDirectoryW(widen(file).c_str(), nullptr);
    EXPECT_FALSE(loadDeviceIdentity()) << "a directory in its place is an error";
}

TEST(DeviceName, IsTheComputersDnsHostName) {
    wchar_t name[256];
    DWORD size = 256;
    ASSERT_TRUE(GetComputerNameExW(ComputerNamePhysicalDnsHostname, name, &size));
    EXPECT_EQ(defaultDeviceName(), narrow(std::wstring_view(name, size)));
    EXPECT_STREQ(platformName(), "windows");
}

namespace {

// A symbolic link to a file at `link`; false where the system cannot make one. Wine 8 makes
// links that lead nowhere, even for itself: the cases that need one show only on Windows.
bool makeFileLink(const std::string& link, const std::string& target) {
    return CreateSymbolicLinkW(widen(link).c_str(), widen(target).c_str(),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
}

}  // namespace

// A link planted under the identity's temporary name is removed, never written through.
TEST(IdentityStore, SavingNeverWritesThroughALinkOnWindows) {
    TempDir tmp;
    ScopedEnv env("AppData", tmp.path());
    CreateDirectoryW(widen(tmp / "CorvaneRemote").c_str(), nullptr);
    const std::string file = tmp / "CorvaneRemote\\device.json";
    const std::string victim = tmp / "victim.json";
    writeFile(victim, "the victim's own content");
    if (!makeFileLink(file + ".tmp", "..\\victim.json")) {
        GTEST_SKIP() << "no symbolic links here: " << windowsErrorText(GetLastError());
    }
    if (GetFileAttributesW(widen(file + ".tmp").c_str()) == INVALID_FILE_ATTRIBUTES) {
        GTEST_SKIP() << "this system's links lead nowhere (Wine)";
    }
    ASSERT_TRUE(saveDeviceIdentity({"id", "the secret"}));
    EXPECT_EQ(loadDeviceIdentity().value(), (DeviceIdentity{"id", "the secret"}));
    EXPECT_EQ(readFile(victim), "the victim's own content");
    EXPECT_EQ(GetFileAttributesW(widen(file + ".tmp").c_str()), INVALID_FILE_ATTRIBUTES);
}

// A link in place of device.json or agent.log is never followed: refused, and said so.
TEST(IdentityStore, ALinkInPlaceOfTheFilesIsRefusedOnWindows) {
    TempDir tmp;
    ScopedEnv env("AppData", tmp.path());
    CreateDirectoryW(widen(tmp / "CorvaneRemote").c_str(), nullptr);
    const std::string file = tmp / "CorvaneRemote\\device.json";
    const std::string logFile = tmp / "CorvaneRemote\\agent.log";
    const std::string victim = tmp / "victim.json";
    const std::string stored = encodeDeviceIdentity({"id", "someone else's secret"});
    writeFile(victim, stored);
    if (!makeFileLink(file, "..\\victim.json") || !makeFileLink(logFile, "..\\victim.json")) {
        GTEST_SKIP() << "no symbolic links here: " << windowsErrorText(GetLastError());
    }
    if (GetFileAttributesW(widen(file).c_str()) == INVALID_FILE_ATTRIBUTES) {
        GTEST_SKIP() << "this system's links lead nowhere (Wine)";
    }
    {
        LogCapture log;
        const Result<std::optional<DeviceIdentity>> loaded = loadDeviceIdentity();
        ASSERT_TRUE(loaded) << loaded.error().message();
        EXPECT_FALSE(*loaded);
        EXPECT_EQ(log.messages(),
                  std::vector<std::string>{file + " is not a regular file - ignored"});
    }
    RecordedLog before;
    Logger logger(std::make_unique<RecordingSink>(before), fixedTime);
    EXPECT_EQ(setupLogging(installDirFile("agent.log"), logger), "");
    EXPECT_EQ(before.text(), "2026/12/15 20:01:02 could not open log file " + quote(logFile) +
                                 ": open " + logFile + ": not a regular file\n");
    EXPECT_EQ(readFile(victim), stored);
}

// The system's SHA-256 (CNG) over the file beside the agent decides whether it is the encoder.
TEST(FindFFmpeg, ARecordedDigestIsCheckedAgainstTheFileBeside) {
    TempDir tmp;
    CreateDirectoryW(widen(tmp / "tools").c_str(), nullptr);
    writeFile(tmp / "ffmpeg.exe", "the encoder this build ships");
    writeFile(tmp / "tools\\ffmpeg.exe", "another encoder");
    struct Case {
        const char* name;
        std::string recorded;
        std::string found;
    };
    const Case cases[] = {
        {"the one recorded", "73791e391d2bf504eb1cf2048e16bb94d55f251610939576007cfed727627e63",
         tmp / "ffmpeg.exe"},
        {"another one", std::string(64, '0'), tmp / "tools\\ffmpeg.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SearchFacts facts = searchFacts();
        facts.executable = tmp / "Corvane-Remote.exe";
        facts.path = tmp / "tools";
        facts.encoderDigest = c.recorded;
        facts.digestOf = fileSha256;
        const Result<std::string> found = findFFmpeg(facts);
        EXPECT_EQ(found.value_or(found ? "" : found.error().message()), c.found);
    }
}
