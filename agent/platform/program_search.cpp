#include "program_search.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "format.h"
#include "log.h"
#include "paths.h"
#include "winrules.h"

namespace {

constexpr std::size_t readerBufferSize = 1'048'576;

// `dir` and `name` with one slash between them.
std::string posixJoin(std::string_view dir, std::string_view name) {
    while (dir.size() > 1 && dir.back() == '/') {
        dir.remove_suffix(1);
    }
    std::string joined(dir);
    if (joined.empty() || joined.back() != '/') {
        joined += '/';
    }
    return joined + std::string(name);
}

std::optional<std::string> besideExecutable(const SearchFacts& facts, std::string_view name) {
    if (!facts.executable) {
        return std::nullopt;
    }
    const std::string& exe = *facts.executable;
    if (facts.rules == SearchRules::windows) {
        return windowsJoinPath(exe, "..\\" + std::string(name));
    }
    const std::size_t slash = exe.rfind('/');
    if (slash == std::string::npos) {
        return std::nullopt;  // not a full path after all
    }
    return posixJoin(exe.substr(0, std::max<std::size_t>(slash, 1)), name);
}

// Windows' own search: the current directory first, then PATH with PATHEXT. Whatever it would
// run first decides; when that comes from the current directory or a relative entry, a file
// that someone dropped there could stand in for the encoder, so the lookup fails instead.
std::optional<std::string> windowsSearch(const SearchFacts& facts) {
    std::optional<std::string> found =
        windowsFirstMatch("ffmpeg", facts.path, facts.pathExt, facts.isProgram);
    if (found && windowsIsAbsolute(*found)) {
        return found;
    }
    return std::nullopt;
}

// Only absolute PATH entries, never the current directory (an empty entry) or a relative one.
std::optional<std::string> posixSearch(const SearchFacts& facts) {
    std::string_view list = facts.path;
    for (;;) {
        const std::size_t colon = list.find(':');
        const std::string_view entry = list.substr(0, colon);
        if (!entry.empty() && entry.front() == '/') {
            if (std::string candidate = posixJoin(entry, "ffmpeg"); facts.isProgram(candidate)) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        list.remove_prefix(colon + 1);
    }
}

std::string& shippedDigest() {
    static std::string digest;
    return digest;
}

}  // namespace

void setShippedEncoderDigest(std::string digest) {
    shippedDigest() = std::move(digest);
}

const std::string& shippedEncoderDigest() {
    return shippedDigest();
}

bool encoderBesideAccepted(std::string_view fileName, std::string_view expected,
                           const std::function<Result<std::string>()>& digest) {
    if (expected.empty()) {
        return true;  // said once at start (agentMain)
    }
    const Result<std::string> found = digest();
    if (!found) {
        logf("%s beside the agent could not be checked - not used: %v", fileName, found.error());
        return false;
    }
    if (*found != expected) {
        logf("%s beside the agent does not match this build's - not used", fileName);
        return false;
    }
    return true;
}

Result<std::string> findFFmpeg(const SearchFacts& facts) {
    const bool windows = facts.rules == SearchRules::windows;
    const std::string_view fileName = windows ? "ffmpeg.exe" : "ffmpeg";
    // Without a recorded digest only existence counts: whatever is there is what the installer
    // put beside the agent. With one, a file planted there is not run.
    if (std::optional<std::string> beside = besideExecutable(facts, fileName);
        beside && facts.exists(*beside) &&
        encoderBesideAccepted(fileName, facts.encoderDigest,
                              [&] { return facts.digestOf(*beside); })) {
        return *beside;
    }
    if (std::optional<std::string> found = windows ? windowsSearch(facts) : posixSearch(facts)) {
        return *found;
    }
    return fail(
        textf("%s not found next to the agent or on PATH - see the README for where to get it",
              fileName));
}

Result<std::string> findFFmpeg() {
    SearchFacts facts = searchFacts();
    facts.encoderDigest = shippedEncoderDigest();
    facts.digestOf = fileSha256;
    return findFFmpeg(facts);
}
