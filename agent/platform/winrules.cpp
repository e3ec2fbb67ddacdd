#include "winrules.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "utf8.h"

namespace {

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Length of the leading volume: "C:" or a UNC "\\server\share".
std::size_t volumeLength(std::string_view path) {
    if (path.size() >= 2 && path[1] == ':' && isLetter(path[0])) {
        return 2;
    }
    if (path.size() >= 5 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2]) &&
        path[2] != '.') {
        std::size_t n = 3;
        while (n < path.size() && !isSeparator(path[n])) {
            ++n;
        }
        if (n + 1 < path.size() && !isSeparator(path[n + 1])) {
            ++n;
            while (n < path.size() && !isSeparator(path[n])) {
                ++n;
            }
            return n;
        }
    }
    return 0;
}

std::string toBackslashes(std::string s) {
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::vector<std::string_view> split(std::string_view list, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        const std::size_t end = list.find(separator);
        parts.push_back(list.substr(0, end));
        if (end == std::string_view::npos) {
            return parts;
        }
        list.remove_prefix(end + 1);
    }
}

}  // namespace

std::string windowsCleanPath(std::string_view original) {
    const std::size_t volume = volumeLength(original);
    const std::string_view path = original.substr(volume);
    if (path.empty()) {
        if (volume > 1 && isSeparator(original[0])) {
            return toBackslashes(std::string(original));  // bare UNC share
        }
        return std::string(original) + ".";
    }
    const bool rooted = isSeparator(path[0]);
    std::string out;
    out.reserve(path.size());
    std::size_t dotdot = 0;  // where ".." can no longer back up
    if (rooted) {
        out += '\\';
        dotdot = 1;
    }
    for (std::size_t r = 0; r < path.size();) {
        auto elementEnds = [&](std::size_t at) {
            return at == path.size() || isSeparator(path[at]);
        };
        if (isSeparator(path[r])) {
            ++r;
        } else if (path[r] == '.' && elementEnds(r + 1)) {
            ++r;
        } else if (path[r] == '.' && path[r + 1] == '.' && elementEnds(r + 2)) {
            r += 2;
            if (out.size() > dotdot) {
                std::size_t w = out.size() - 1;
                while (w > dotdot && out[w] != '\\') {
                    --w;
                }
                out.resize(w);
            } else if (!rooted) {
                if (!out.empty()) {
                    out += '\\';
                }
                out += "..";
                dotdot = out.size();
            }
        } else {
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
                out += '\\';
            }
            while (r < path.size() && !isSeparator(path[r])) {
                out += path[r++];
            }
        }
    }
    if (out.empty()) {
        out = ".";
    }
    return toBackslashes(std::string(original.substr(0, volume))) + out;
}

std::string windowsJoinPath(std::string_view dir, std::string_view name) {
    if (dir.empty()) {
        return name.empty() ? std::string() : windowsCleanPath(name);
    }
    if (dir.size() == 2 && dir[1] == ':' && isLetter(dir[0])) {
        return windowsCleanPath(std::string(dir) + std::string(name));  // drive-relative "C:x"
    }
    return windowsCleanPath(std::string(dir) + "\\" + std::string(name));
}

bool windowsIsAbsolute(std::string_view path) {
    const std::size_t volume = volumeLength(path);
    if (volume == 0) {
        return false;
    }
    if (isSeparator(path[0])) {
        return true;  // UNC
    }
    return path.size() > volume && isSeparator(path[volume]);
}

std::string windowsCommandLine(std::span<const std::string> args) {
    std::string line;
    for (const std::string& arg : args) {
        if (!line.empty()) {
            line += ' ';
        }
        if (arg.empty()) {
            line += "\"\"";
            continue;
        }
        const bool hasSpace = arg.find_first_of(" \t") != std::string::npos;
        const bool hasSpecial = arg.find_first_of("\"\\") != std::string::npos;
        if (!hasSpace && !hasSpecial) {
            line += arg;
            continue;
        }
        if (hasSpace) {
            line += '"';
        }
        // Backslashes are literal unless they precede a double quote; then each one is doubled
        // and the quote escaped. Before the closing quote they are doubled too.
        std::size_t slashes = 0;
        for (const char c : arg) {
            if (c == '\\') {
                ++slashes;
            } else {
                if (c == '"') {
                    line.append(slashes + 1, '\\');
                }
                slashes = 0;
            }
            line += c;
        }
        if (hasSpace) {
            line.append(slashes, '\\');
            line += '"';
        }
    }
    return line;
}

namespace {

std::vector<std::string> programExtensions(std::string_view pathExt) {
    std::vector<std::string> extensions;
    for (std::string_view ext : split(pathExt.empty() ? ".com;.exe;.bat;.cmd" : pathExt, ';')) {
        if (!ext.empty()) {
            extensions.push_back(lower(ext[0] == '.' ? std::string(ext) : "." + std::string(ext)));
        }
    }
    return extensions;
}

// `base` as it is when it already ends in a known extension, else with each extension in turn.
std::optional<std::string> withExtensions(const std::string& base,
                                          const std::vector<std::string>& extensions,
                                          const std::function<bool(const std::string&)>& isFile) {
    const std::size_t dot = base.find_last_of(".\\/:");
    const bool hasKnownExtension = dot != std::string::npos && base[dot] == '.' &&
                                   std::find(extensions.begin(), extensions.end(),
                                             lower(base.substr(dot))) != extensions.end();
    if (hasKnownExtension && isFile(base)) {
        return base;
    }
    for (const std::string& ext : extensions) {
        if (isFile(base + ext)) {
            return base + ext;
        }
    }
    return std::nullopt;
}

std::string_view unquoted(std::string_view entry) {
    if (entry.size() >= 2 && entry.front() == '"' && entry.back() == '"') {
        return entry.substr(1, entry.size() - 2);
    }
    return entry;
}

}  // namespace

std::optional<std::string> windowsFindProgram(
    std::string_view name, std::string_view pathList, std::string_view pathExt,
    const std::function<bool(const std::string&)>& isFile) {
    const std::vector<std::string> extensions = programExtensions(pathExt);
    if (name.find_first_of(":\\/") != std::string_view::npos) {
        return withExtensions(std::string(name), extensions, isFile);
    }
    for (std::string_view entry : split(pathList, ';')) {
        entry = unquoted(entry);
        if (!windowsIsAbsolute(entry)) {
            continue;
        }
        if (auto found = withExtensions(windowsJoinPath(entry, name), extensions, isFile)) {
            return found;
        }
    }
    return std::nullopt;
}

std::optional<std::string> windowsFirstMatch(
    std::string_view name, std::string_view pathList, std::string_view pathExt,
    const std::function<bool(const std::string&)>& isFile) {
    const std::vector<std::string> extensions = programExtensions(pathExt);
    if (auto found = withExtensions(windowsJoinPath(".", name), extensions, isFile)) {
        return found;
    }
    for (std::string_view entry : split(pathList, ';')) {
        entry = unquoted(entry);
        if (entry.empty()) {
            continue;
        }
        if (auto found = withExtensions(windowsJoinPath(entry, name), extensions, isFile)) {
            return found;
        }
    }
    return std::nullopt;
}

std::string windowsDirName(std::string_view path) {
    const std::size_t volume = volumeLength(path);
    std::size_t end = path.size();
    while (end > volume && !isSeparator(path[end - 1])) {
        --end;
    }
    if (end == volume) {
        return std::string(path.substr(0, volume));
    }
    const std::size_t slash = end - 1;
    // A separator right after the volume is the root and stays.
    if (slash == volume) {
        return toBackslashes(std::string(path.substr(0, volume + 1)));
    }
    return toBackslashes(std::string(path.substr(0, slash)));
}

std::string windowsFinalPath(std::string_view final) {
    constexpr std::string_view prefix = R"(\\?\)";
    constexpr std::size_t maxPath = 260;  // MAX_PATH, the terminating null included
    std::string path(final);
    if (final.starts_with(prefix)) {
        const std::string_view rest = final.substr(prefix.size());
        const bool drivePath =
            rest.size() >= 3 && isLetter(rest[0]) && rest[1] == ':' && rest[2] == '\\';
        // Counted as Windows counts it: UTF-16 units.
        std::size_t units = 0;
        for (std::size_t i = 0; i < rest.size();) {
            const Utf8Rune r = decodeUtf8(rest, i);
            units += r.length != 0 && r.rune >= 0x10000 ? 2 : 1;
            i += r.length != 0 ? r.length : 1;
        }
        if (drivePath && units < maxPath) {
            path = rest;
        }
    }
    const std::size_t drive = path.starts_with(prefix) ? prefix.size() : 0;
    if (path.size() > drive + 1 && path[drive + 1] == ':' && isLetter(path[drive])) {
        path[drive] = static_cast<char>(std::toupper(static_cast<unsigned char>(path[drive])));
    }
    return path;
}
