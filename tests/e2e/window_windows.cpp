// The Windows side of the end-to-end tests under Wine: a small window that reports the input
// the agent injects, and the look-ups the tests need on a desktop they cannot see. It speaks the
// line protocol of screen_client.cpp where the two overlap.
//
//   e2e_window --trust-ca FILE.pem   adds the CA to the current user's trusted roots and exits
//                                    (0, or 1 with the reason on standard error)
//   e2e_window [--rect X,Y,W,H]      the window "Input log", flat mid-grey, its client area at
//                                    that rectangle of the screen (default 64,64,256,160)
//
// Standard output, one JSON object per line, positions in screen pixels, times in milliseconds
// of the wall clock:
//   {"type":"ready","x":X,"y":Y,"width":W,"height":H}
//   {"type":"motion","x":X,"y":Y,"t":T}
//   {"type":"button","press":true|false,"button":N,"x":X,"y":Y,"t":T}
//       N as X numbers them: 1 left, 2 middle, 3 right, 4/5 a wheel notch up/down (pressed and
//       released at once)
//   {"type":"key","press":true|false,"vk":N,"scan":N,"extended":B,"sys":B,"keysym":"","text":"",
//    "t":T}                                  a key went down/up (WM_[SYS]KEYDOWN/UP)
//   {"type":"key","press":true,"keysym":"","text":"a","t":T}   a typed character (WM_CHAR)
//   {"type":"syschar","text":"a","t":T}                        an Alt+key (WM_SYSCHAR)
//   {"type":"answered","title":...,"t":T} (T: when the last key went in) or
//   {"type":"no-window","title":...}
//   {"type":"windows","titles":[...]}
//   {"type":"clicked","title":...,"x":X,"y":Y,"t":T} or {"type":"no-window","title":...}
//   {"type":"console","text":"row\nrow","window":H} or {"type":"console","text":null} (no such
//       program has a console); H is the console window's handle, a number (0: none)
//   {"type":"window","handle":H,"shown":true|false}  whether that window exists and is visible
//   {"type":"processes","pids":[...]}
//   {"type":"watching","pids":[...]}, then {"type":"exited","pid":P,"code":C} as each ends
//   {"type":"screen","width":W,"height":H,"virtual":[X,Y,W,H]}   the primary screen's size and
//       the rectangle of all screens
//   {"type":"error","message":...}                                         a command not understood
// Standard input, one command per line, run in order while the window goes on (a command waiting
// for a window holds up those after it); the end of the input quits too:
//   answer KEY[,KEY...] TITLE   types the keys (Tab, Return, Escape, space, a letter or digit, or
//                               keys held together such as Alt+Y) into the window titled TITLE
//                               once it shows (up to 15 s) and has settled
//   click FX,FY TITLE           clicks the left button at that point of the window titled TITLE
//                               (fractions of its width and height) once it shows (up to 15 s)
//   windows                     the titles of the other visible windows
//   console NAME                the console rows of the running program NAME ("x.exe")
//   window HANDLE               whether the window HANDLE (a number) is there and shown
//   processes NAME              the process ids of the running programs NAME
//   watch NAME                  the running programs NAME, and their exit codes once they end
//   kill PID                    ends process PID (exit code 1); a watch reports it
//   place CLASS X,Y             moves the shown top-level window of class CLASS to X,Y;
//                               {"type":"placed","class":...,"ok":true|false}
//   screen                      the size of the screen as Windows programs see it now
//   tray KEY[,KEY...]           opens the agent's tray menu and presses the keys in it (also
//                               Up, Down); {"type":"tray","opened":true|false,"t":T}
//   quit
#include <windows.h>
#include <windowsx.h>

#include <tlhelp32.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "console_rows.h"
#include "json.h"
#include "tray_windows.h"
#include "trusted_ca.h"
#include "win32.h"

namespace {

constexpr wchar_t windowTitle[] = L"Input log";
// A caption but no system menu: with one, a lone Alt would put the window in menu mode and eat
// the keys typed after it.
constexpr DWORD windowStyle = WS_OVERLAPPED | WS_CAPTION;

// The standard handles as they were at start; AttachConsole may replace the process's own.
HANDLE output = nullptr;
std::mutex outputMutex;

void emit(const std::string& line) {
    const std::lock_guard lock(outputMutex);
    writeAll(output, line + "\n");
}

std::string quoted(std::string_view text) {
    std::string out;
    appendJsonString(out, text);
    return out;
}

// `,"t":T` with the wall clock now.
std::string stamp() {
    // Declared for Windows 8 on, and the agent's headers target 7.
    static const SystemProc precise(L"kernel32.dll", "GetSystemTimePreciseAsFileTime");
    FILETIME now{};
    precise.call(reinterpret_cast<std::uintptr_t>(&now));
    // 100 ns units since 1601.
    const ULONGLONG ticks = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    char text[48];
    std::snprintf(text, sizeof text, ",\"t\":%.3f", (ticks - 116444736000000000ULL) / 10000.0);
    return text;
}

std::string point(LONG x, LONG y) {
    return R"("x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y);
}

void emitButton(int button, bool press, POINT at) {
    emit(R"({"type":"button","press":)" + std::string(press ? "true" : "false") + R"(,"button":)" +
         std::to_string(button) + "," + point(at.x, at.y) + stamp() + "}");
}

// Input state of the window, used on the window's thread only.
struct InputState {
    std::optional<POINT> lastMotion;
    int wheelRest = 0;          // a wheel turned by less than a notch so far
    wchar_t highSurrogate = 0;  // the first half of a character that came in two messages
} input;

struct ButtonMessage {
    UINT message;
    int button;
    bool press;
};
constexpr ButtonMessage buttonMessages[] = {{WM_LBUTTONDOWN, 1, true}, {WM_LBUTTONUP, 1, false},
                                            {WM_MBUTTONDOWN, 2, true}, {WM_MBUTTONUP, 2, false},
                                            {WM_RBUTTONDOWN, 3, true}, {WM_RBUTTONUP, 3, false}};

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
    POINT at{GET_X_LPARAM(l), GET_Y_LPARAM(l)};
    for (const ButtonMessage& button : buttonMessages) {
        if (message != button.message) {
            continue;
        }
        ClientToScreen(window, &at);
        if (button.press) {
            // Click to focus, and keep the pointer's events until the last button is up, as
            // X's implicit grab does.
            SetForegroundWindow(window);
            SetFocus(window);
            SetCapture(window);
        } else if ((w & (MK_LBUTTON | MK_MBUTTON | MK_RBUTTON)) == 0) {
            ReleaseCapture();
        }
        emitButton(button.button, button.press, at);
        return 0;
    }
    switch (message) {
        case WM_MOUSEMOVE:
            ClientToScreen(window, &at);
            // Windows repeats the position after clicks and activation; X reports moves only.
            if (input.lastMotion && input.lastMotion->x == at.x && input.lastMotion->y == at.y) {
                return 0;
            }
            input.lastMotion = at;
            emit(R"({"type":"motion",)" + point(at.x, at.y) + stamp() + "}");
            return 0;
        case WM_MOUSEWHEEL:  // its position is already the screen's
            for (input.wheelRest += GET_WHEEL_DELTA_WPARAM(w);
                 input.wheelRest >= WHEEL_DELTA || input.wheelRest <= -WHEEL_DELTA;) {
                const int button = input.wheelRest > 0 ? 4 : 5;
                input.wheelRest -= input.wheelRest > 0 ? WHEEL_DELTA : -WHEEL_DELTA;
                emitButton(button, true, at);
                emitButton(button, false, at);
            }
            return 0;
        case WM_KEYDOWN:
        case WM_KEYUP:
        case WM_SYSKEYDOWN:
        case WM_SYSKEYUP: {
            const bool press = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
            // The scan code is bits 16-23 of the message's lParam, the extended-key flag bit 24.
            emit(R"({"type":"key","press":)" + std::string(press ? "true" : "false") + R"(,"vk":)" +
                 std::to_string(w) + R"(,"scan":)" + std::to_string((l >> 16) & 0xFF) +
                 R"(,"extended":)" + ((l >> 24) & 1 ? "true" : "false") + R"(,"sys":)" +
                 (message == WM_SYSKEYDOWN || message == WM_SYSKEYUP ? "true" : "false") +
                 R"(,"keysym":"","text":"")" + stamp() + "}");
            return 0;  // not to DefWindowProc: F10 and Alt would open the menu loop
        }
        case WM_CHAR: {
            const auto unit = static_cast<wchar_t>(w);
            if (IS_HIGH_SURROGATE(unit)) {
                input.highSurrogate = unit;
                return 0;
            }
            std::wstring text(1, unit);
            if (IS_LOW_SURROGATE(unit) && input.highSurrogate != 0) {
                text.insert(text.begin(), input.highSurrogate);
            }
            input.highSurrogate = 0;
            emit(R"({"type":"key","press":true,"keysym":"","text":)" + quoted(narrow(text)) +
                 stamp() + "}");
            return 0;
        }
        case WM_SYSCHAR:
            // Alt+letter types nothing and must not beep through DefWindowProc.
            emit(R"({"type":"syschar","text":)" +
                 quoted(narrow(std::wstring(1, static_cast<wchar_t>(w)))) + stamp() + "}");
            return 0;
        case WM_CLOSE:
            PostQuitMessage(0);  // the owner in main destroys the window
            return 0;
        default:
            return DefWindowProcW(window, message, w, l);
    }
}

void destroyWindow(HWND window) {
    DestroyWindow(window);
}
using UniqueWindow = UniqueOwner<HWND, destroyWindow>;

std::vector<DWORD> processIds(const std::wstring& exe) {
    std::vector<DWORD> ids;
    const UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        if (CompareStringOrdinal(entry.szExeFile, -1, exe.c_str(), -1, TRUE) == CSTR_EQUAL) {
            ids.push_back(entry.th32ProcessID);
        }
    }
    return ids;
}

// The window of process `pid`'s console, or null. Attaches as consoleRows does, so not while
// another command reads a console (commands run one at a time).
HWND consoleWindowOf(DWORD pid) {
    FreeConsole();
    if (!AttachConsole(pid)) {
        return nullptr;
    }
    const HWND window = GetConsoleWindow();
    FreeConsole();
    return window;
}

// Reports the exit code of each process once it ends, from a thread of its own per process.
std::vector<DWORD> watchProcesses(const std::wstring& exe) {
    std::vector<DWORD> watched;
    for (const DWORD id : processIds(exe)) {
        UniqueHandle process(
            OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
        // One that has ended can still be listed for a moment (a started agent that has just
        // handed over to its installed copy, which has the same name): it is not watched.
        if (!process || WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) {
            continue;
        }
        watched.push_back(id);
        std::thread([id, handle = std::move(process)] {
            WaitForSingleObject(handle.get(), INFINITE);
            DWORD code = 0;
            GetExitCodeProcess(handle.get(), &code);
            emit(R"({"type":"exited","pid":)" + std::to_string(id) + R"(,"code":)" +
                 std::to_string(code) + "}");
        }).detach();
    }
    return watched;
}

struct OtherWindows {
    HWND self;
    std::vector<std::string> titles;
};

BOOL CALLBACK collectTitle(HWND window, LPARAM context) {
    auto& found = *reinterpret_cast<OtherWindows*>(context);
    wchar_t title[512];
    const int n = GetWindowTextW(window, title, static_cast<int>(std::size(title)));
    if (window != found.self && IsWindowVisible(window) && n > 0) {
        found.titles.push_back(narrow(std::wstring_view(title, static_cast<std::size_t>(n))));
    }
    return TRUE;
}

std::optional<std::vector<WORD>> virtualKeys(const std::string& names) {
    static const std::map<std::string, WORD> named{
        {"Tab", VK_TAB}, {"Return", VK_RETURN}, {"Escape", VK_ESCAPE}, {"space", VK_SPACE},
        {"Up", VK_UP},   {"Down", VK_DOWN},     {"Alt", VK_MENU},      {"Shift", VK_SHIFT}};
    std::vector<WORD> keys;
    std::istringstream list(names);
    for (std::string name; std::getline(list, name, ',');) {
        if (named.contains(name)) {
            keys.push_back(named.at(name));
        } else if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0]))) {
            keys.push_back(static_cast<WORD>(std::toupper(static_cast<unsigned char>(name[0]))));
        } else {
            return std::nullopt;
        }
    }
    return keys;
}

// A visible window titled `title`, given time to become usable: a message box is found before
// it has its buttons, and keys typed while it is still being built are lost.
HWND waitForWindow(const std::wstring& title) {
    using namespace std::chrono;
    HWND found = nullptr;
    for (const auto deadline = steady_clock::now() + 15s;; std::this_thread::sleep_for(100ms)) {
        found = FindWindowW(nullptr, title.c_str());
        if (found != nullptr && IsWindowVisible(found)) {
            break;
        }
        if (steady_clock::now() > deadline) {
            return nullptr;
        }
    }
    // Some windows never get children; a second is long enough for a dialog's.
    for (int i = 0; i < 20 && GetWindow(found, GW_CHILD) == nullptr; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(300ms);
    return found;
}

// SendInput types into the foreground window. Wine lets any process choose it (Windows would
// not), but the window's own thread activates it a moment after the call returns, and until
// then there is no foreground window at all.
bool bringToFront(HWND target) {
    SetForegroundWindow(target);
    for (int i = 0; i < 20; ++i) {
        if (GetForegroundWindow() == target) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Keys separated by commas, each typed by itself or, as "Alt+Y", held together.
std::optional<std::vector<std::vector<WORD>>> keyChords(const std::string& names) {
    std::vector<std::vector<WORD>> chords;
    std::istringstream list(names);
    for (std::string chord; std::getline(list, chord, ',');) {
        std::replace(chord.begin(), chord.end(), '+', ',');
        std::optional<std::vector<WORD>> keys = virtualKeys(chord);
        if (!keys) {
            return std::nullopt;
        }
        chords.push_back(std::move(*keys));
    }
    return chords;
}

void answer(const std::string& names, const std::string& title) {
    const std::optional<std::vector<std::vector<WORD>>> chords = keyChords(names);
    if (!chords) {
        emit(R"({"type":"error","message":)" + quoted("unknown key in " + names) + "}");
        return;
    }
    const HWND target = waitForWindow(widen(title));
    if (target == nullptr || !bringToFront(target)) {
        emit(R"({"type":"no-window","title":)" + quoted(title) + "}");
        return;
    }
    // A question takes no keys for its first 750 ms after it shows.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    std::vector<INPUT> inputs;
    const auto add = [&](WORD key, DWORD flags) {
        INPUT in{};
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = key;
        in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(key, MAPVK_VK_TO_VSC));
        in.ki.dwFlags = flags;
        inputs.push_back(in);
    };
    for (const std::vector<WORD>& chord : *chords) {
        for (const WORD key : chord) {
            add(key, 0);
        }
        for (auto key = chord.rbegin(); key != chord.rend(); ++key) {
            add(*key, KEYEVENTF_KEYUP);
        }
    }
    SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    emit(R"({"type":"answered","title":)" + quoted(title) + stamp() + "}");
}

// A left click at (fx, fy) of the window titled `title` (fractions of its size) once it shows,
// through SendInput as a user's mouse would; the pointer stays there.
void clickWindow(double fx, double fy, const std::string& title) {
    const HWND target = waitForWindow(widen(title));
    RECT rect{};
    if (target == nullptr || !GetWindowRect(target, &rect)) {
        emit(R"({"type":"no-window","title":)" + quoted(title) + "}");
        return;
    }
    const int x = rect.left + static_cast<int>(fx * (rect.right - rect.left));
    const int y = rect.top + static_cast<int>(fy * (rect.bottom - rect.top));
    SetCursorPos(x, y);
    INPUT inputs[2]{};
    inputs[0].type = INPUT_MOUSE;
    inputs[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    inputs[1].type = INPUT_MOUSE;
    inputs[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    SendInput(2, inputs, sizeof(INPUT));
    emit(R"({"type":"clicked","title":)" + quoted(title) + R"(,"x":)" + std::to_string(x) +
         R"(,"y":)" + std::to_string(y) + stamp() + "}");
}

// The agent's tray icon clicked with the right button, as the shell reports a click to the
// icon's window (Wine's tray shows the icon, but a click on it cannot be sent from here), then
// the keys pressed in the menu that opens.
void trayMenu(const std::string& names) {
    using namespace std::chrono;
    const std::optional<std::vector<WORD>> keys = virtualKeys(names);
    const HWND icon = FindWindowW(trayWindowClass, nullptr);
    if (!keys || icon == nullptr) {
        emit(R"({"type":"tray","opened":false})");
        return;
    }
    PostMessageW(icon, trayCallbackMessage, 1, WM_RBUTTONUP);
    HWND menu = nullptr;
    for (const auto deadline = steady_clock::now() + 5s;
         (menu = FindWindowW(L"#32768", nullptr)) == nullptr || !IsWindowVisible(menu);
         std::this_thread::sleep_for(50ms)) {
        if (steady_clock::now() > deadline) {
            emit(R"({"type":"tray","opened":false})");
            return;
        }
    }
    for (const WORD key : *keys) {
        PostMessageW(menu, WM_KEYDOWN, key, 0);
    }
    emit(R"({"type":"tray","opened":true)" + stamp() + "}");
}

void command(const std::string& line, HWND self) {
    std::istringstream in(line);
    std::string verb;
    std::string argument;
    in >> verb;
    if (verb == "answer") {
        std::string keys;
        in >> keys;
        std::getline(in >> std::ws, argument);
        answer(keys, argument);
        return;
    }
    if (verb == "click") {
        std::string at;
        in >> at;
        std::getline(in >> std::ws, argument);
        const std::size_t comma = at.find(',');
        clickWindow(std::stod(at.substr(0, comma)), std::stod(at.substr(comma + 1)), argument);
        return;
    }
    std::getline(in >> std::ws, argument);
    std::string list;
    if (verb == "tray") {
        trayMenu(argument);
    } else if (verb == "windows") {
        OtherWindows found{self, {}};
        EnumWindows(collectTitle, reinterpret_cast<LPARAM>(&found));
        for (const std::string& title : found.titles) {
            list += (list.empty() ? "" : ",") + quoted(title);
        }
        emit(R"({"type":"windows","titles":[)" + list + "]}");
    } else if (verb == "screen") {
        emit(R"({"type":"screen","width":)" + std::to_string(GetSystemMetrics(SM_CXSCREEN)) +
             R"(,"height":)" + std::to_string(GetSystemMetrics(SM_CYSCREEN)) + R"(,"virtual":[)" +
             std::to_string(GetSystemMetrics(SM_XVIRTUALSCREEN)) + "," +
             std::to_string(GetSystemMetrics(SM_YVIRTUALSCREEN)) + "," +
             std::to_string(GetSystemMetrics(SM_CXVIRTUALSCREEN)) + "," +
             std::to_string(GetSystemMetrics(SM_CYVIRTUALSCREEN)) + "]}");
    } else if (verb == "processes") {
        for (const DWORD id : processIds(widen(argument))) {
            list += (list.empty() ? "" : ",") + std::to_string(id);
        }
        emit(R"({"type":"processes","pids":[)" + list + "]}");
    } else if (verb == "watch") {
        for (const DWORD id : watchProcesses(widen(argument))) {
            list += (list.empty() ? "" : ",") + std::to_string(id);
        }
        emit(R"({"type":"watching","pids":[)" + list + "]}");
    } else if (verb == "console") {
        // The first of the programs so named that has a console.
        std::string text = "null";
        std::uintptr_t window = 0;
        for (const DWORD id : processIds(widen(argument))) {
            if (const auto rows = consoleRows(id)) {
                for (const std::string& row : *rows) {
                    list += (list.empty() ? "" : "\n") + row;
                }
                text = quoted(list);
                window = reinterpret_cast<std::uintptr_t>(consoleWindowOf(id));
                break;
            }
        }
        emit(R"({"type":"console","text":)" + text + R"(,"window":)" + std::to_string(window) +
             "}");
    } else if (verb == "place") {
        std::istringstream words(argument);
        std::string className;
        std::string at;
        words >> className >> at;
        const std::size_t comma = at.find(',');
        const HWND found = FindWindowW(widen(className).c_str(), nullptr);
        const bool placed = found != nullptr && IsWindowVisible(found) &&
                            comma != std::string::npos &&
                            SetWindowPos(found, nullptr, std::stoi(at.substr(0, comma)),
                                         std::stoi(at.substr(comma + 1)), 0, 0,
                                         SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        emit(R"({"type":"placed","class":)" + quoted(className) + R"(,"ok":)" +
             (placed ? "true" : "false") + "}");
    } else if (verb == "kill") {
        const UniqueHandle process(
            OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(std::stoul(argument))));
        const bool killed = process && TerminateProcess(process.get(), 1);
        emit(R"({"type":"killed","pid":)" + argument + R"(,"ok":)" + (killed ? "true" : "false") +
             "}");
    } else if (verb == "window") {
        const auto handle =
            reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::stoull(argument)));
        const bool shown = IsWindow(handle) && IsWindowVisible(handle);
        emit(R"({"type":"window","handle":)" + argument + R"(,"shown":)" +
             (shown ? "true" : "false") + "}");
    } else {
        emit(R"({"type":"error","message":)" + quoted("unknown command: " + line) + "}");
    }
}

void readCommands(HANDLE commands, HWND self) {
    std::string pending;
    char buffer[512];
    DWORD n = 0;
    while (ReadFile(commands, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        pending.append(buffer, n);
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (line == "quit") {
                PostMessageW(self, WM_CLOSE, 0, 0);
                return;
            }
            command(line, self);
        }
    }
    PostMessageW(self, WM_CLOSE, 0, 0);  // the test has gone
}

UniqueWindow openWindow(RECT client) {
    const WNDCLASSW windowClass{.lpfnWndProc = windowProc,
                                .hInstance = GetModuleHandleW(nullptr),
                                .hCursor = LoadCursorW(nullptr, IDC_ARROW),
                                .hbrBackground = static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH)),
                                .lpszClassName = L"CorvaneInputLog"};
    RegisterClassW(&windowClass);
    RECT frame = client;
    AdjustWindowRectEx(&frame, windowStyle, FALSE, 0);
    UniqueWindow window(CreateWindowExW(0, windowClass.lpszClassName, windowTitle, windowStyle,
                                        frame.left, frame.top, frame.right - frame.left,
                                        frame.bottom - frame.top, nullptr, nullptr,
                                        windowClass.hInstance, nullptr));
    if (window) {
        ShowWindow(window.get(), SW_SHOW);
        UpdateWindow(window.get());
        SetForegroundWindow(window.get());
    }
    return window;
}

}  // namespace

int main(int argc, char** argv) {
    output = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE errors = GetStdHandle(STD_ERROR_HANDLE);
    const HANDLE commands = GetStdHandle(STD_INPUT_HANDLE);
    if (argc == 3 && std::string_view(argv[1]) == "--trust-ca") {
        try {
            trustCertificateAuthority(argv[2]);
            return 0;
        } catch (const std::runtime_error& e) {
            writeAll(errors, std::string(e.what()) + "\n");
            return 1;
        }
    }
    RECT client{64, 64, 64 + 256, 64 + 160};
    int x = 0, y = 0, width = 0, height = 0;
    if (argc == 3 && std::string_view(argv[1]) == "--rect" &&
        std::sscanf(argv[2], "%d,%d,%d,%d", &x, &y, &width, &height) == 4 && width > 0 &&
        height > 0) {
        client = RECT{x, y, x + width, y + height};
    } else if (argc != 1) {
        writeAll(errors, "usage: e2e_window [--rect X,Y,W,H | --trust-ca FILE.pem]\n");
        return 2;
    }
    const UniqueWindow window = openWindow(client);
    if (!window) {
        writeAll(errors, callError("CreateWindowExW", GetLastError()).message() + "\n");
        return 1;
    }
    POINT origin{0, 0};
    ClientToScreen(window.get(), &origin);
    RECT shown{};
    GetClientRect(window.get(), &shown);
    emit(R"({"type":"ready",)" + point(origin.x, origin.y) + R"(,"width":)" +
         std::to_string(shown.right) + R"(,"height":)" + std::to_string(shown.bottom) + "}");
    // Not joined: a command may still wait for a dialog when the window closes, and ending the
    // process ends it.
    std::thread(readCommands, commands, window.get()).detach();
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
