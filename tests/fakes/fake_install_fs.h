// The self-install seam on an in-memory file system: files are path → content, every call is
// journaled, and any call on any path can be made to fail.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "install_fs.h"
#include "journal.h"

// Keeps a whole file system in one path-to-content map, so that install code can run against it
// and a test can look at what is left. The test fills in the public fields first, then reads the
// map and the journal afterwards. A reader works on its own copy of a file's content, while a
// writer appends straight to the map, so a copy that breaks off leaves its partial file to be
// seen. Readers and writers hold a reference to this object and journal their closing through it,
// so it must outlive them.
class FakeInstallFs : public InstallFs {
public:
    std::optional<std::string> dir;  // nullopt: installDir fails with installDirError
    std::string installDirError = "%AppData% is not defined";
    std::optional<std::string> ownPath;  // nullopt: ownProgramPath fails
    std::vector<std::string> args;
    std::map<std::string, std::string> files;
    // What resolvePath gives for a path; a file without an entry resolves to itself, anything
    // else does not resolve.
    std::map<std::string, std::string> resolved;
    std::set<std::string> unresolvable;  // fail to resolve even when the file is there
    // "<call> <path>" → the error that call gives: open, create, read, write, close, rename,
    // start. A read or write fails after readsBeforeFailing / writesBeforeFailing good ones.
    std::map<std::string, std::string> failures;
    // Counted for each opened reader or writer, not over the whole file system: with 2 here and a
    // "write <path>" failure scripted, a writer's first two writes append and its third fails.
    int writesBeforeFailing = 0;
    int readsBeforeFailing = 0;
    std::size_t readChunk = 4;  // bytes a read gives at most, so a copy takes several
    Journal& journal;

    explicit FakeInstallFs(Journal& j) : journal(j) {}

    Result<std::string> installDir() override {
        if (!dir) {
            return fail(installDirError);
        }
        return *dir;
    }
    Result<std::string> ownProgramPath() override {
        if (!ownPath) {
            return fail("GetModuleFileNameW failed: no path");
        }
        return *ownPath;
    }
    std::vector<std::string> ownArguments() override { return args; }

    Result<std::string> resolvePath(const std::string& path) override {
        // Checked before the resolved map, so a path in both does not resolve.
        if (unresolvable.contains(path)) {
            return fail("resolve " + path + ": not found");
        }
        if (auto it = resolved.find(path); it != resolved.end()) {
            return it->second;
        }
        if (files.contains(path)) {
            return path;
        }
        return fail("resolve " + path + ": not found");
    }
    std::string dirOf(const std::string& path) override {
        // Takes either separator: "C:\a\b.exe" gives "C:\a". A bare name gives an empty string.
        const std::size_t slash = path.find_last_of("/\\");
        return slash == std::string::npos ? "" : path.substr(0, slash);
    }
    bool exists(const std::string& path) override {
        journal.add("exists " + path);
        return files.contains(path);
    }

    Result<std::unique_ptr<InstallSource>> openForRead(const std::string& path) override {
        journal.add("open " + path);
        // The scripted error comes before the look-up, so it is given even for a path with no
        // file.
        if (auto failure = failing("open", path)) {
            return std::unexpected(*failure);
        }
        if (!files.contains(path)) {
            return fail("open " + path + ": no such file");
        }
        return std::make_unique<Source>(*this, path, files[path]);
    }
    Result<std::unique_ptr<InstallTarget>> createForWrite(const std::string& path) override {
        journal.add("create " + path);
        if (auto failure = failing("create", path)) {
            return std::unexpected(*failure);
        }
        // Creates the entry or empties the one there. It comes after the failure check, so a
        // create that fails leaves the old content as it was.
        files[path].clear();
        return std::make_unique<Target>(*this, path);
    }
    Result<void> renameReplacing(const std::string& from, const std::string& to) override {
        journal.add("rename " + from + " -> " + to);
        // The failure is looked up by the destination: the key is "rename <to>", without the
        // source path.
        if (auto failure = failing("rename", to)) {
            return std::unexpected(*failure);
        }
        files[to] = files[from];
        files.erase(from);
        return {};
    }
    Result<void> renameNoReplace(const std::string& from, const std::string& to) override {
        journal.add("rename-no-replace " + from + " -> " + to);
        // A refused rename changes neither file.
        if (files.contains(to)) {
            return fail("rename " + to + ": file exists");
        }
        files[to] = files[from];
        files.erase(from);
        return {};
    }
    void removeFile(const std::string& path) override {
        journal.add("remove " + path);
        files.erase(path);
    }
    Result<void> startInstalledCopy(const std::string& program,
                                    const std::vector<std::string>& startArgs) override {
        std::string entry = "start " + program;
        for (const std::string& arg : startArgs) {
            // The brackets show where each argument ends: "a b" and "c" give " [a b] [c]".
            entry += " [" + arg + "]";
        }
        journal.add(entry);
        if (auto failure = failing("start", program)) {
            return std::unexpected(*failure);
        }
        return {};
    }

    // The files whose names end with `suffix`.
    std::vector<std::string> filesEndingWith(const std::string& suffix) const {
        std::vector<std::string> found;
        for (const auto& [path, content] : files) {
            if (path.ends_with(suffix)) {
                found.push_back(path);
            }
        }
        return found;
    }

private:
    class Source final : public InstallSource {
    public:
        Source(FakeInstallFs& fs, std::string path, std::string content)
            : fs_(fs), path_(std::move(path)), content_(std::move(content)) {}
        // Journaled on destruction, so a test can see whether the source was released before or
        // after a later step such as a rename.
        ~Source() override { fs_.journal.add("close-read " + path_); }
        Result<std::size_t> read(std::span<char> into) override {
            if (auto failure = fs_.failing("read", path_);
                failure && reads_++ >= fs_.readsBeforeFailing) {
                return std::unexpected(*failure);
            }
            // Ten bytes with a readChunk of 4 come as 4, 4, 2 and then 0, which marks the end. at_
            // never passes the content's size, so the subtraction cannot wrap.
            const std::size_t n = std::min({into.size(), fs_.readChunk, content_.size() - at_});
            std::copy_n(content_.data() + at_, n, into.data());
            at_ += n;
            return n;
        }

    private:
        FakeInstallFs& fs_;
        std::string path_;
        std::string content_;
        std::size_t at_ = 0;
        int reads_ = 0;
    };

    class Target final : public InstallTarget {
    public:
        Target(FakeInstallFs& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
        ~Target() override {
            // Only a writer dropped without close() is journaled here, and a scripted close
            // failure is not consulted, as a destructor has no result to give.
            if (open_) {
                fs_.journal.add("close " + path_);
            }
        }
        Result<void> write(std::span<const char> bytes) override {
            if (auto failure = fs_.failing("write", path_);
                failure && writes_++ >= fs_.writesBeforeFailing) {
                return std::unexpected(*failure);
            }
            fs_.files[path_].append(bytes.data(), bytes.size());
            return {};
        }
        Result<void> close() override {
            // Cleared before the failure check, so that a close that fails is not journaled a
            // second time by the destructor.
            open_ = false;
            fs_.journal.add("close " + path_);
            if (auto failure = fs_.failing("close", path_)) {
                return std::unexpected(*failure);
            }
            return {};
        }

    private:
        FakeInstallFs& fs_;
        std::string path_;
        bool open_ = true;
        int writes_ = 0;
    };

    std::optional<Error> failing(const std::string& call, const std::string& path) const {
        // The key must match exactly, with one space between call and path, as in "write /a/b".
        if (auto it = failures.find(call + " " + path); it != failures.end()) {
            return Error(it->second);
        }
        return std::nullopt;
    }
};
