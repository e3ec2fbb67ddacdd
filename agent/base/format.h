// A small printf-style formatter for the agent's log and error texts.
//
// Verbs: %v any value in its default form, %s a string unchanged (a duration in its short
// form such as 1s or 32s), %q a string in double quotes with backslash escapes, %d a decimal
// integer, %w a wrapped error's text, %% a percent sign. The format is checked at compile time
// against the arguments, so a log line cannot silently lose or misprint a value.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "error.h"

namespace fmt_detail {

enum class Kind { string, signedInt, unsignedInt, boolean, error, duration };

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
consteval Kind kindOf() {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
        return Kind::boolean;
    } else if constexpr (std::is_same_v<U, Error>) {
        return Kind::error;
    } else if constexpr (IsDuration<U>::value) {
        return Kind::duration;
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
        return Kind::string;
    } else if constexpr (std::signed_integral<U> && !std::is_same_v<U, char>) {
        return Kind::signedInt;
    } else if constexpr (std::unsigned_integral<U>) {
        return Kind::unsignedInt;
    } else {
        static_assert(sizeof(U) == 0, "this type cannot be formatted");
    }
}

consteval bool accepts(char verb, Kind kind) {
    switch (verb) {
        case 'v':
            return true;
        case 's':
            return kind == Kind::string || kind == Kind::error || kind == Kind::duration;
        case 'q':
            return kind == Kind::string;
        case 'd':
            return kind == Kind::signedInt || kind == Kind::unsignedInt;
        case 'w':
            return kind == Kind::error;
        default:
            return false;
    }
}

// Not constexpr: reaching it during constant evaluation is the compile-time error message.
void formatStringError(const char* reason);

template <class... Args>
consteval void check(std::string_view text) {
    constexpr Kind kinds[] = {kindOf<Args>()..., Kind::string};
    std::size_t used = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            continue;
        }
        if (++i == text.size()) {
            formatStringError("format ends with a lone %");
        }
        if (text[i] == '%') {
            continue;
        }
        if (used == sizeof...(Args)) {
            formatStringError("format has more verbs than arguments");
        }
        if (!accepts(text[i], kinds[used])) {
            formatStringError("format verb does not fit its argument");
        }
        ++used;
    }
    if (used != sizeof...(Args)) {
        formatStringError("format has fewer verbs than arguments");
    }
}

using Arg = std::variant<std::string_view, std::int64_t, std::uint64_t, bool, const Error*,
                         std::chrono::nanoseconds>;

template <class T>
Arg toArg(const T& value) {
    constexpr Kind kind = kindOf<T>();
    if constexpr (kind == Kind::string) {
        return std::string_view(value);
    } else if constexpr (kind == Kind::signedInt) {
        return static_cast<std::int64_t>(value);
    } else if constexpr (kind == Kind::unsignedInt) {
        return static_cast<std::uint64_t>(value);
    } else if constexpr (kind == Kind::boolean) {
        return value;
    } else if constexpr (kind == Kind::error) {
        return &value;
    } else {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(value);
    }
}

// forLog: every string and error value as logValue gives it (and a quoted one cut likewise).
std::string vformat(std::string_view format, std::span<const Arg> args, bool forLog = false);

template <class T>
const Error* wrappedError(const T& value) {
    if constexpr (std::is_same_v<std::remove_cvref_t<T>, Error>) {
        return &value;
    } else {
        return nullptr;
    }
}

}  // namespace fmt_detail

template <class... Args>
class FormatString {
public:
    template <class S>
    requires std::convertible_to<const S&, std::string_view>
    consteval FormatString(const S& text) : text_(text) { fmt_detail::check<Args...>(text_); }
    std::string_view text() const { return text_; }

private:
    std::string_view text_;
};

template <class... Args>
std::string textf(FormatString<std::type_identity_t<Args>...> format, const Args&... args) {
    const fmt_detail::Arg list[] = {fmt_detail::toArg(args)..., std::string_view()};
    return fmt_detail::vformat(format.text(), std::span(list, sizeof...(Args)));
}

// As textf, for a log line: values may come from outside (a website's error text, a viewer's
// candidate), so each is cut and escaped as logValue does, and no value can fill the disk or
// forge a line.
template <class... Args>
std::string logText(FormatString<std::type_identity_t<Args>...> format, const Args&... args) {
    const fmt_detail::Arg list[] = {fmt_detail::toArg(args)..., std::string_view()};
    return fmt_detail::vformat(format.text(), std::span(list, sizeof...(Args)), true);
}

// An error whose text is the filled-in format; an Error argument becomes its wrapped cause.
template <class... Args>
Error errorf(FormatString<std::type_identity_t<Args>...> fmt, const Args&... args) {
    std::string text = textf<Args...>(fmt, args...);
    const Error* cause = nullptr;
    ((cause = cause ? cause : fmt_detail::wrappedError(args)), ...);
    return cause ? Error(std::move(text), *cause) : Error(std::move(text));
}

// A string in double quotes with backslash escapes, as %q prints it.
std::string quote(std::string_view text);

// `text` with its control characters written as escapes (\n, \r, \t, \xNN), and the
// characters that break or reverse a line in some viewers (NEL, U+2028, U+2029, the
// bidirectional controls U+202A-U+202E and U+2066-U+2069) as \uXXXX, bytes that are not UTF-8 as
// \xNN, and nothing else changed: text from outside stays on the one log line it is written
// into, and reads as it is.
std::string escapeControls(std::string_view text);

// The most bytes of one value a log line holds.
inline constexpr std::size_t logValueBytes = 300;

// A value for a log line: escaped as escapeControls does, and past logValueBytes cut at a
// character's start, with its whole length noted ("... (1048576 bytes)").
std::string logValue(std::string_view text);

// A duration in its short form: 0s, 1s, 32s, 1m30s, 1.5s, 250ms.
std::string durationText(std::chrono::nanoseconds duration);
