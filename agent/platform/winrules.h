// Windows rules for paths, command lines and the program search path, as pure string functions:
// portable so that the unit tests on every build check them, and used by the Windows siblings.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The shortest equivalent path, textually: forward slashes become backslashes, repeated
// separators collapse, "." and ".." resolve, no trailing separator except after a root.
std::string windowsCleanPath(std::string_view path);

// `dir` and `name` with one backslash between them, cleaned.
std::string windowsJoinPath(std::string_view dir, std::string_view name);

bool windowsIsAbsolute(std::string_view path);

// The command line that CommandLineToArgvW (and the C runtime) splits back into exactly `args`.
std::string windowsCommandLine(std::span<const std::string> args);

// Where a program named `name` is found on `pathList` (the PATH value) with the extensions of
// `pathExt` (PATHEXT; a default when empty). Only absolute entries are searched: never the
// current directory and never a relative entry, so a file dropped in the working directory
// cannot stand in for a system program. A `name` with a directory part is taken as it is.
std::optional<std::string> windowsFindProgram(
    std::string_view name, std::string_view pathList, std::string_view pathExt,
    const std::function<bool(const std::string&)>& isFile);

// The first place where the search that Windows itself makes finds `name`: the current
// directory, then each PATH entry in order (empty entries skipped), with the extensions of
// `pathExt`. A match from the current directory or a relative entry comes back relative, for
// the caller to refuse.
std::optional<std::string> windowsFirstMatch(std::string_view name, std::string_view pathList,
                                             std::string_view pathExt,
                                             const std::function<bool(const std::string&)>& isFile);

// The directory part of `path`: everything before its last separator, keeping the root of
// "C:\x" and "\\server\share\x"; "" when there is no directory part.
std::string windowsDirName(std::string_view path);

// A path from GetFinalPathNameByHandleW (VOLUME_NAME_DOS) in the form that Windows reports paths
// in elsewhere: "\\?\C:\dir" loses its prefix when the rest fits in MAX_PATH, a UNC path and a
// longer one keep it; the drive letter is upper case.
std::string windowsFinalPath(std::string_view final);
