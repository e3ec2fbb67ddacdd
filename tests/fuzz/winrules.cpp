// The Windows rules as pure functions, on any input: a command line splits back (as the C
// runtime and CommandLineToArgvW split it) into exactly the arguments it was made of, a clean
// path is its own clean form, and a joined path is clean.
#include <string>
#include <vector>

#include "fuzz.h"
#include "winrules.h"

namespace {

// The arguments after the program's, as the C runtime splits them: 2n backslashes before a
// quote are n and the quote toggles quoting; 2n+1 are n and a literal quote; other backslashes
// are themselves; a doubled quote inside quotes is a literal one.
std::vector<std::string> splitArguments(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        if (i == line.size()) {
            break;
        }
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            std::size_t slashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++slashes;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                arg.append(slashes / 2, '\\');
                if (slashes % 2 == 1) {
                    arg += '"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
                continue;
            }
            arg.append(slashes, '\\');
            if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
                arg += line[i++];
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

// The program's own argument: up to the next quote when quoted, else to the next space.
std::size_t programEnd(std::string_view line) {
    if (!line.empty() && line[0] == '"') {
        const std::size_t close = line.find('"', 1);
        return close == std::string_view::npos ? line.size() : close + 1;
    }
    const std::size_t space = line.find_first_of(" \t");
    return space == std::string_view::npos ? line.size() : space;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzzText(data, size);
    // NUL separates the arguments; the first is the program, whose quotes Windows takes as they
    // stand (no escapes), so a program with a quote or a trailing backslash, which no program
    // path has, is left out of the property.
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\0') {
            args.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (!args[0].empty() && args[0].find('"') == std::string::npos && args[0].back() != '\\') {
        const std::string line = windowsCommandLine(args);
        const std::size_t end = programEnd(line);
        std::string program(line.substr(0, end));
        if (program.size() >= 2 && program.front() == '"') {
            program = program.substr(1, program.size() - 2);
        }
        FUZZ_CHECK(program == args[0]);
        const std::vector<std::string> rest = splitArguments(std::string_view(line).substr(end));
        FUZZ_CHECK(rest == std::vector<std::string>(args.begin() + 1, args.end()));
    }
    // A colon past the drive is no name Windows allows (a component "C:" after ".." would
    // become a drive), so such paths are left out.
    if (text.find(':', 2) == std::string_view::npos) {
        const std::string clean = windowsCleanPath(text);
        FUZZ_CHECK(windowsCleanPath(clean) == clean);
    }
    if (args.size() >= 2 && !args[1].empty() && args[0].find(':', 2) == std::string::npos &&
        args[1].find(':') == std::string::npos) {
        const std::string joined = windowsJoinPath(args[0], args[1]);
        FUZZ_CHECK(windowsCleanPath(joined) == joined);
    }
    return 0;
}
