#include "install.h"

#include <gtest/gtest.h>

#include "fake_install_fs.h"
#include "journal.h"
#include "log_capture.h"
#include "paths.h"

namespace {

// The entries of `journal` that start with `prefix`.
std::vector<std::string> startingWith(const Journal& journal, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& entry : journal.entries()) {
        if (entry.starts_with(prefix)) {
            found.push_back(entry);
        }
    }
    return found;
}

// Backslashes in the paths, so that quoting shows them doubled on either build.
const std::string home = R"(C:\Users\Me)";

class SelfInstall : public ::testing::Test {
protected:
    SelfInstall() {
        fs.dir = installDir;
        fs.ownPath = downloaded;
        fs.files[downloaded] = "agent v2";
    }

    bool run() {
        return ensureCanonicalInstall(fs, PortHandOver{
                                              .release = [this] { journal.add("release port"); },
                                              .retake =
                                                  [this] {
                                                      journal.add("retake port");
                                                      return retakes;
                                                  },
                                          });
    }

    std::vector<std::string> entries(const std::string& prefix) const {
        return startingWith(journal, prefix);
    }

    const std::string installDir = joinPath(joinPath(home, "AppData"), "CorvaneRemote");
    const std::string canonical = joinPath(installDir, installedProgramName);
    const std::string temporary = canonical + ".new";
    const std::string downloads = joinPath(home, "Downloads");
    const std::string downloaded = joinPath(downloads, installedProgramName);
    const std::string installedLine = "installed to " + canonical + " - relaunching from there";

    Journal journal;
    FakeInstallFs fs{journal};
    LogCapture log;
    bool retakes = true;
};

// The path in double quotes with each backslash doubled, written out without the formatter.
std::string quoted(const std::string& path) {
    std::string out = "\"";
    for (const char c : path) {
        out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    return out + "\"";
}

}  // namespace

TEST_F(SelfInstall, FromElsewhereCopiesRenamesAndStartsTheCopyInThatOrder) {
    fs.args = {"--flag", "two words", R"(a "quoted" \ arg)"};
    EXPECT_TRUE(run());

    EXPECT_EQ(journal.entries(),
              (std::vector<std::string>{
                  "open " + downloaded,
                  "create " + temporary,
                  "close " + temporary,
                  "rename " + temporary + " -> " + canonical,
                  "exists " + joinPath(installDir, encoderFileName),
                  "open " + joinPath(downloads, encoderFileName),
                  "release port",
                  "start " + canonical + R"( [--flag] [two words] [a "quoted" \ arg])",
                  "close-read " + downloaded,
              }));
    EXPECT_EQ(fs.files[canonical], "agent v2");
    EXPECT_EQ(log.messages(), std::vector<std::string>{installedLine});
}

TEST_F(SelfInstall, WithoutArgumentsTheCopyStartsWithout) {
    EXPECT_TRUE(run());
    EXPECT_EQ(entries("start"), std::vector<std::string>{"start " + canonical});
}

TEST_F(SelfInstall, AnOlderInstalledCopyAndALeftOverTemporaryAreReplaced) {
    fs.files[canonical] = "agent v1";
    fs.files[temporary] = "half of an earlier attempt, longer than the program";
    EXPECT_TRUE(run());
    EXPECT_EQ(fs.files[canonical], "agent v2");
    EXPECT_FALSE(fs.files.contains(temporary));
}

TEST_F(SelfInstall, TheInstalledCopyDoesNothing) {
    const std::string resolvedCanonical =
        joinPath(R"(D:\Profiles\me\CorvaneRemote)", installedProgramName);
    const std::string otherCase =
        joinPath(joinPath(home, R"(APPDATA\corvanereMOTE)"), installedProgramName);
    struct Case {
        const char* name;
        std::string own;
        std::map<std::string, std::string> resolved;
        std::set<std::string> unresolvable;
    };
    const Case cases[] = {
        {"started from the canonical path", canonical, {}, {}},
        {"the same bytes while nothing resolves", canonical, {}, {canonical}},
        {"another letter case, resolved to the stored one",
         otherCase,
         {{otherCase, canonical}},
         {}},
        {"a link to the installed file",
         "/usr/local/bin/corvane",
         {{"/usr/local/bin/corvane", resolvedCanonical}, {canonical, resolvedCanonical}},
         {}},
        {"the install directory behind a link, started by its resolved path",
         resolvedCanonical,
         {{resolvedCanonical, resolvedCanonical}, {canonical, resolvedCanonical}},
         {}},
        {"a path that resolves to the unresolved canonical one",
         "/somewhere/else",
         {{"/somewhere/else", canonical}, {canonical, resolvedCanonical}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        journal.take();
        fs.ownPath = c.own;
        fs.files = {{canonical, "installed"}};
        fs.resolved = c.resolved;
        fs.unresolvable = c.unresolvable;
        EXPECT_FALSE(run());
        EXPECT_EQ(journal.entries(), std::vector<std::string>{});
        EXPECT_EQ(log.messages(), std::vector<std::string>{});
    }
}

TEST_F(SelfInstall, LetterCaseCountsWhenNothingResolves) {
    // No installed file yet, so the canonical path does not resolve: the bytes decide.
    const std::string other =
        joinPath(joinPath(home, R"(AppData\corvaneremote)"), installedProgramName);
    fs.ownPath = other;
    fs.files = {{other, "agent v2"}};
    EXPECT_TRUE(run());
    EXPECT_EQ(fs.files[canonical], "agent v2");
}

TEST_F(SelfInstall, TheResolvedOwnPathIsCopiedWhenThereIsOne) {
    const std::string shortName = joinPath(joinPath(home, "DOWNLO~1"), installedProgramName);
    struct Case {
        const char* name;
        bool resolves;
        std::string opened;
        std::string encoderSource;
    };
    const Case cases[] = {
        {"resolved", true, downloaded, joinPath(downloads, encoderFileName)},
        {"unresolvable, as reported", false, shortName,
         joinPath(joinPath(home, "DOWNLO~1"), encoderFileName)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        journal.take();
        fs.ownPath = shortName;
        fs.files = {{downloaded, "agent v2"}, {shortName, "agent v2"}};
        fs.resolved = {{shortName, downloaded}};
        fs.unresolvable = c.resolves ? std::set<std::string>{} : std::set{shortName};
        EXPECT_TRUE(run());
        EXPECT_EQ(entries("open "),
                  (std::vector<std::string>{"open " + c.opened, "open " + c.encoderSource}));
    }
}

TEST_F(SelfInstall, FailuresLeaveTheAgentInPlaceWithOneLineAndNoTemporaryFile) {
    struct Case {
        const char* name;
        std::function<void(FakeInstallFs&)> arrange;
        std::string line;
    };
    const std::string cause = "boom: Access is denied.";
    const std::vector<Case> cases = {
        {"no install directory", [](FakeInstallFs& f) { f.dir.reset(); },
         "could not determine an install location, running in place: %AppData% is not defined"},
        {"no own path", [](FakeInstallFs& f) { f.ownPath.reset(); },
         "could not determine this program's own path, running in place: GetModuleFileNameW "
         "failed: no path"},
        {"own file unreadable", [&](FakeInstallFs& f) { f.failures["open " + downloaded] = cause; },
         "could not read own executable to install it, running in place: " + cause},
        {"install directory unwritable",
         [&](FakeInstallFs& f) { f.failures["create " + temporary] = cause; },
         "could not write to the install location, running in place: " + cause},
        {"reading fails part-way",
         [&](FakeInstallFs& f) {
             f.failures["read " + downloaded] = cause;
             f.readsBeforeFailing = 1;
         },
         "could not copy self to the install location, running in place: " + cause},
        {"writing fails part-way",
         [&](FakeInstallFs& f) {
             f.failures["write " + temporary] = cause;
             f.writesBeforeFailing = 1;
         },
         "could not copy self to the install location, running in place: " + cause},
        {"closing fails", [&](FakeInstallFs& f) { f.failures["close " + temporary] = cause; },
         "could not copy self to the install location, running in place: " + cause},
        {"the rename fails", [&](FakeInstallFs& f) { f.failures["rename " + canonical] = cause; },
         "could not finish installing to " + quoted(canonical) + ", running in place: " + cause},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeInstallFs fresh{journal};
        fresh.dir = installDir;
        fresh.ownPath = downloaded;
        fresh.files = {{downloaded, "agent v2"}, {canonical, "agent v1"}};
        c.arrange(fresh);
        journal.take();
        LogCapture caseLog;
        EXPECT_FALSE(ensureCanonicalInstall(
            fresh, {.release = [] { FAIL() << "released"; }, .retake = [] { return true; }}));
        EXPECT_EQ(caseLog.messages(), std::vector<std::string>{c.line});
        EXPECT_EQ(fresh.filesEndingWith(".new"), std::vector<std::string>{});
        EXPECT_EQ(fresh.files[canonical], "agent v1");
        EXPECT_EQ(entries("start"), std::vector<std::string>{});
        // The temporary is closed before it is deleted.
        const std::vector<std::string> all = journal.entries();
        const auto removed = std::find(all.begin(), all.end(), "remove " + temporary);
        if (removed != all.end()) {
            EXPECT_NE(std::find(all.begin(), removed, "close " + temporary), removed);
        }
    }
}

TEST_F(SelfInstall, AFailedStartIsLoggedAndThePortTakenBack) {
    fs.failures["start " + canonical] = "CreateProcessW failed: Access is denied.";
    EXPECT_FALSE(run());
    EXPECT_EQ(fs.files[canonical], "agent v2") << "the installed copy is complete all the same";
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{installedLine,
                                        "installed, but could not relaunch automatically: "
                                        "CreateProcessW failed: Access is denied. - run it again "
                                        "from " +
                                            canonical}));
    const std::vector<std::string> all = journal.entries();
    EXPECT_EQ(std::vector<std::string>(all.end() - 4, all.end() - 1),
              (std::vector<std::string>{"release port", "start " + canonical, "retake port"}));
}

TEST_F(SelfInstall, AFailedStartWhoseTakenPortIsGoneEndsAsASecondInstance) {
    fs.failures["start " + canonical] = "exec failed";
    retakes = false;
    EXPECT_TRUE(run());
    EXPECT_EQ(log.messages().back(),
              "Corvane Remote is already running - not starting a second instance");
}

TEST_F(SelfInstall, APortThatCannotBeTakenBackForAnotherReasonIsSaidSo) {
    fs.failures["start " + canonical] = "exec failed";
    const bool ends = ensureCanonicalInstall(
        fs, {.release = [] {}, .retake = []() -> Result<bool> { return fail("bind: denied"); }});
    EXPECT_TRUE(ends) << "nothing holds the port for this process any more";
    EXPECT_EQ(log.messages().back(),
              "could not take the single-instance port 127.0.0.1:47822: bind: denied");
}

namespace {

class SiblingCopy : public ::testing::Test {
protected:
    SiblingCopy() { fs.files[source] = "encoder bytes"; }

    const std::string source = "/downloads/ffmpeg";
    const std::string destination = "/install/ffmpeg";
    Journal journal;
    FakeInstallFs fs{journal};
    LogCapture log;
};

}  // namespace

TEST_F(SiblingCopy, CopiesThroughATemporaryName) {
    copySiblingIfPresent(fs, source, destination);
    EXPECT_EQ(fs.files[destination], "encoder bytes");
    EXPECT_FALSE(fs.files.contains(destination + ".new"));
    EXPECT_EQ(
        startingWith(journal, "rename"),
        std::vector<std::string>{"rename-no-replace " + destination + ".new -> " + destination});
    EXPECT_EQ(log.messages(), std::vector<std::string>{});
}

TEST_F(SiblingCopy, LeavesNothingAndLogsNothingWhenItCannotCopy) {
    struct Case {
        const char* name;
        std::function<void(FakeInstallFs&)> arrange;
        std::optional<std::string> destinationAfter;
    };
    const std::vector<Case> cases = {
        {"a destination already there stays, whatever it holds",
         [&](FakeInstallFs& f) { f.files[destination] = "another encoder"; }, "another encoder"},
        {"no source beside the program", [&](FakeInstallFs& f) { f.files.erase(source); },
         std::nullopt},
        {"the destination cannot be created",
         [&](FakeInstallFs& f) { f.failures["create " + destination + ".new"] = "denied"; },
         std::nullopt},
        {"the copy fails part-way",
         [&](FakeInstallFs& f) {
             f.failures["write " + destination + ".new"] = "disk full";
             f.writesBeforeFailing = 1;
         },
         std::nullopt},
        {"the close fails",
         [&](FakeInstallFs& f) { f.failures["close " + destination + ".new"] = "io"; },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeInstallFs fresh{journal};
        fresh.files[source] = "encoder bytes";
        c.arrange(fresh);
        copySiblingIfPresent(fresh, source, destination);
        EXPECT_EQ(fresh.files.contains(destination) ? std::optional(fresh.files[destination])
                                                    : std::nullopt,
                  c.destinationAfter);
        EXPECT_EQ(fresh.filesEndingWith(".new"), std::vector<std::string>{});
    }
    EXPECT_EQ(log.messages(), std::vector<std::string>{});
}

TEST_F(SiblingCopy, ADestinationThatAppearsMeanwhileIsNotReplaced) {
    // Another start copied it between the check and the rename.
    struct AppearingFs : FakeInstallFs {
        using FakeInstallFs::FakeInstallFs;
        Result<void> renameNoReplace(const std::string& from, const std::string& to) override {
            files[to] = "theirs";
            return FakeInstallFs::renameNoReplace(from, to);
        }
    };
    AppearingFs racing{journal};
    racing.files[source] = "encoder bytes";
    copySiblingIfPresent(racing, source, destination);
    EXPECT_EQ(racing.files[destination], "theirs");
    EXPECT_EQ(racing.filesEndingWith(".new"), std::vector<std::string>{});
}

namespace {

// sha256 of "encoder bytes", the encoder the build ships in these cases.
const std::string shipped = "f0cf98ee8f826096ea85c67028b74638b2967d815b670df19414e6e10f03b87e";

}  // namespace

// With a digest recorded, only the encoder this build ships gets into the install directory,
// and it replaces any other one there (an earlier release's, or one planted there).
TEST_F(SiblingCopy, WithARecordedDigestOnlyTheShippedEncoderIsCopied) {
    const std::string mismatch =
        std::string(encoderFileName) + " beside the agent does not match this build's - not used";
    struct Case {
        const char* name;
        std::string source;
        std::optional<std::string> installed;  // before
        std::optional<std::string> after;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"the shipped one, nothing there yet", "encoder bytes", std::nullopt, "encoder bytes", {}},
        {"the shipped one replaces another",
         "encoder bytes",
         "an older encoder",
         "encoder bytes",
         {}},
        {"the shipped one is there already", "encoder bytes", "encoder bytes", "encoder bytes", {}},
        {"a planted one is not copied", "planted bytes", std::nullopt, std::nullopt, {mismatch}},
        {"a planted one leaves what is there",
         "planted bytes",
         "an older encoder",
         "an older encoder",
         {mismatch}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeInstallFs fresh{journal};
        fresh.files[source] = c.source;
        if (c.installed) {
            fresh.files[destination] = *c.installed;
        }
        LogCapture caseLog;
        copySiblingIfPresent(fresh, source, destination, shipped);
        EXPECT_EQ(fresh.files.contains(destination) ? std::optional(fresh.files[destination])
                                                    : std::nullopt,
                  c.after);
        EXPECT_EQ(fresh.filesEndingWith(".new"), std::vector<std::string>{});
        EXPECT_EQ(caseLog.messages(), c.lines);
    }
}

TEST_F(SelfInstall, WithARecordedDigestAPlantedEncoderIsLeftBehind) {
    fs.files[joinPath(downloads, encoderFileName)] = "planted bytes";
    EXPECT_TRUE(
        ensureCanonicalInstall(fs, {.release = [] {}, .retake = [] { return true; }}, shipped));
    EXPECT_EQ(fs.files[canonical], "agent v2");
    EXPECT_FALSE(fs.files.contains(joinPath(installDir, encoderFileName)));
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{std::string(encoderFileName) +
                                            " beside the agent does not match this build's - "
                                            "not used",
                                        installedLine}));
}
