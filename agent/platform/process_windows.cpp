#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "format.h"
#include "paths.h"
#include "process.h"
#include "process_windows.h"
#include "win32.h"
#include "winrules.h"

namespace {

bool isFile(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(widen(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Owns an initialised attribute list for one CreateProcessW call.
class AttributeList {
public:
    explicit AttributeList(DWORD count) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, count, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list_, count, 0, &size)) {
            list_ = nullptr;
        }
    }
    ~AttributeList() {
        if (list_ != nullptr) {
            DeleteProcThreadAttributeList(list_);
        }
    }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

Result<Started> createProcess(const std::string& path, const Command& command, HANDLE input,
                              HANDLE output, HANDLE error, DWORD flags) {
    // The list may name each handle once only, and no null handle: a process started without
    // standard handles passes none on.
    std::vector<HANDLE> inherited;
    for (HANDLE handle : {input, output, error}) {
        if (isHandle(handle) &&
            std::find(inherited.begin(), inherited.end(), handle) == inherited.end()) {
            inherited.push_back(handle);
        }
    }
    AttributeList attributes(1);
    if (attributes.get() == nullptr ||
        (!inherited.empty() &&
         !UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                    inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                    nullptr))) {
        return std::unexpected(callError("UpdateProcThreadAttribute", GetLastError()));
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input;
    startup.StartupInfo.hStdOutput = output;
    startup.StartupInfo.hStdError = error;
    startup.lpAttributeList = attributes.get();

    std::vector<std::string> argv{command.program};
    argv.insert(argv.end(), command.args.begin(), command.args.end());
    std::wstring commandLine = widen(windowsCommandLine(argv));
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(widen(path).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | flags, nullptr, nullptr,
                        &startup.StartupInfo, &info)) {
        return std::unexpected(callError("CreateProcessW", GetLastError()));
    }
    return Started{UniqueHandle(info.hProcess), UniqueHandle(info.hThread)};
}

Result<std::string> findProgram(std::string_view name) {
    std::optional<std::string> found = windowsFindProgram(name, getEnv("PATH").value_or(""),
                                                          getEnv("PATHEXT").value_or(""), isFile);
    if (!found) {
        return fail(textf("%q: executable file not found in %%PATH%%", name));
    }
    return *found;
}

Result<void> startDetached(const Command& command) {
    Result<std::string> path = findProgram(command.program);
    if (!path) {
        return std::unexpected(path.error());
    }
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!nul) {
        return std::unexpected(callError("CreateFileW", GetLastError()));
    }
    Result<Started> started =
        createProcess(*path, command, nul.get(), nul.get(), nul.get(), /*flags=*/0);
    if (!started) {
        return std::unexpected(started.error());
    }
    return {};
}

Command openWithOSCommand(std::string_view target) {
    return {"rundll32", {"url.dll,FileProtocolHandler", std::string(target)}};
}

namespace {

// The job every piped child joins: it ends them all when its handle closes, which at the
// latest happens when the agent's process ends, however it ends.
HANDLE childJob() {
    static const UniqueHandle job = [] {
        UniqueHandle handle(CreateJobObjectW(nullptr, nullptr));
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (handle && !SetInformationJobObject(handle.get(), JobObjectExtendedLimitInformation,
                                               &limits, sizeof limits)) {
            handle.reset();
        }
        return handle;
    }();
    return job.get();
}

// Both ends inheritable at first; the agent's end is then made private.
Result<std::pair<UniqueHandle, UniqueHandle>> makePipe(bool agentReads) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    // A frame is megabytes: a larger pipe means fewer round trips per frame.
    if (!CreatePipe(&read, &write, &inheritable, 1 << 20)) {
        return std::unexpected(callError("CreatePipe", GetLastError()));
    }
    std::pair<UniqueHandle, UniqueHandle> ends{UniqueHandle(read), UniqueHandle(write)};
    if (!SetHandleInformation(agentReads ? read : write, HANDLE_FLAG_INHERIT, 0)) {
        return std::unexpected(callError("SetHandleInformation", GetLastError()));
    }
    return ends;
}

// The pipe for a child's standard error: its reading end (the agent's) overlapped, so that the
// thread that reads it can stop waiting when told; an anonymous pipe cannot be read that way.
// Only the writing end is inheritable.
Result<std::pair<UniqueHandle, UniqueHandle>> makeErrorPipe() {
    static std::atomic<unsigned> made{0};
    const std::wstring name = widen(textf("\\\\.\\pipe\\corvane-remote-errors-%d-%d",
                                          GetCurrentProcessId(), made.fetch_add(1)));
    UniqueHandle read(CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        /*nOutBufferSize=*/0, /*nInBufferSize=*/65536, 0, nullptr));
    if (!read) {
        return std::unexpected(callError("CreateNamedPipeW", GetLastError()));
    }
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueHandle write(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!write) {
        return std::unexpected(callError("CreateFileW", GetLastError()));
    }
    return std::pair(std::move(read), std::move(write));
}

// mu_ guards tail_ and status_, which errorTail and exitStatus read from any thread; the rest
// belongs to the threads the seam names, and errors_ to the drain thread once it runs.
class WindowsPipedChild final : public PipedChild {
public:
    WindowsPipedChild(std::pair<UniqueHandle, UniqueHandle> input,
                      std::pair<UniqueHandle, UniqueHandle> output,
                      std::pair<UniqueHandle, UniqueHandle> errors, UniqueHandle stopDrain,
                      UniqueHandle readDone)
        : childInput_(std::move(input.first)),
          input_(std::move(input.second)),
          output_(std::move(output.first)),
          childOutput_(std::move(output.second)),
          errors_(std::move(errors.first)),
          childErrors_(std::move(errors.second)),
          stopDrain_(std::move(stopDrain)),
          readDone_(std::move(readDone)) {}

    ~WindowsPipedChild() override {
        input_.reset();
        if (process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
            TerminateProcess(process_.get(), 1);
            WaitForSingleObject(process_.get(), INFINITE);
        }
        endDrain();
    }

    Result<void> start(const Command& command) override {
        Result<void> started = launch(command);
        // The child holds its own copies now; ours would keep its output open for ever.
        childInput_.reset();
        childOutput_.reset();
        childErrors_.reset();
        if (started) {
            drain_ = std::thread([this] { drainErrors(); });
        }
        return started;
    }

    bool writeInput(std::span<const std::uint8_t> bytes) override {
        return writeAll(input_.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                       bytes.size()));
    }

    void closeInput() override { input_.reset(); }

    ReadResult readOutput(std::span<std::uint8_t> into) override {
        DWORD got = 0;
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(into.size(), 1u << 30));
        if (!ReadFile(output_.get(), into.data(), size, &got, nullptr)) {
            return {.ended = true};  // ERROR_BROKEN_PIPE once the child's end is closed
        }
        return {.bytes = got};
    }

    void kill() override {
        if (process_) {
            TerminateProcess(process_.get(), 1);
        }
    }

    bool wait(std::chrono::nanoseconds timeout) override {
        if (!process_) {
            return true;  // never started
        }
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
        const DWORD limit = ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
        if (WaitForSingleObject(process_.get(), limit) != WAIT_OBJECT_0) {
            return false;
        }
        DWORD code = 0;
        if (GetExitCodeProcess(process_.get(), &code)) {
            std::lock_guard lock(mu_);
            status_ = static_cast<int>(code);
        }
        endDrain();
        return true;
    }

    std::optional<int> exitStatus() override {
        std::lock_guard lock(mu_);
        return status_;
    }

    std::string errorTail() override {
        std::lock_guard lock(mu_);
        return tail_;
    }

private:
    // The drain thread: reads the child's standard error as fast as it comes, so that a child
    // never stops on a full pipe (it would stop reading its frames too, and the agent's write
    // of the next frame would wait for ever), until the pipe ends or the owner says the child
    // has ended. That may come first: a process the child started can hold the pipe open.
    void drainErrors() {
        for (;;) {
            // Asked first: a writer that never pauses would otherwise keep every read busy.
            if (WaitForSingleObject(stopDrain_.get(), 0) == WAIT_OBJECT_0) {
                readLeftOver();
                return;
            }
            OVERLAPPED read{};
            read.hEvent = readDone_.get();
            if (!ReadFile(errors_.get(), buffer_, sizeof buffer_, nullptr, &read) &&
                GetLastError() != ERROR_IO_PENDING) {
                return;  // ERROR_BROKEN_PIPE once every writer has closed its end
            }
            const HANDLE events[2] = {readDone_.get(), stopDrain_.get()};
            const DWORD woken = WaitForMultipleObjects(2, events, FALSE, INFINITE);
            if (woken != WAIT_OBJECT_0) {
                CancelIoEx(errors_.get(), &read);
            }
            // Waits for the read to end, cancelled or not: its buffer and record must outlive it.
            DWORD got = 0;
            const bool ok = GetOverlappedResult(errors_.get(), &read, &got, TRUE);
            if (ok) {
                keep(got);
            }
            if (woken != WAIT_OBJECT_0) {
                readLeftOver();
                return;
            }
            if (!ok) {
                return;
            }
        }
    }

    // What the child wrote before it ended is in the pipe by now. The bound is for a process it
    // left behind that goes on writing.
    void readLeftOver() {
        for (std::size_t taken = 0; taken < (1u << 20);) {
            DWORD available = 0;
            if (!PeekNamedPipe(errors_.get(), nullptr, 0, nullptr, &available, nullptr) ||
                available == 0) {
                return;
            }
            OVERLAPPED read{};
            read.hEvent = readDone_.get();
            DWORD got = 0;
            const DWORD size = std::min<DWORD>(available, sizeof buffer_);
            if ((!ReadFile(errors_.get(), buffer_, size, nullptr, &read) &&
                 GetLastError() != ERROR_IO_PENDING) ||
                !GetOverlappedResult(errors_.get(), &read, &got, TRUE)) {
                return;
            }
            keep(got);
            taken += got;
        }
    }

    void keep(DWORD bytes) {
        std::lock_guard lock(mu_);
        keepTail(tail_, std::string_view(buffer_, bytes));
    }

    // Returns once the drain thread has ended.
    void endDrain() {
        if (drain_.joinable()) {
            SetEvent(stopDrain_.get());
            drain_.join();
        }
    }

    Result<void> launch(const Command& command) {
        // Suspended until it is in the job, so that it cannot start a process outside it. The
        // agent has no console, so a console program would get a console window of its own,
        // on the user's screen for the whole session. It gets no console at all (its standard
        // streams are ours): a hidden one has a host process of its own, which holds copies of
        // the child's streams and, under Wine, can outlive a child killed as it starts, keeping
        // the output pipe open for ever.
        Result<Started> started =
            createProcess(command.program, command, childInput_.get(), childOutput_.get(),
                          childErrors_.get(), CREATE_SUSPENDED | DETACHED_PROCESS);
        if (!started) {
            return std::unexpected(started.error());
        }
        process_ = std::move(started->process);
        // Fails only where jobs cannot nest (before Windows 8, inside another job); the child
        // then runs outside one, and only an orderly close ends it.
        if (HANDLE job = childJob(); job != nullptr) {
            AssignProcessToJobObject(job, process_.get());
        }
        ResumeThread(started->thread.get());
        return {};
    }

    UniqueHandle childInput_;   // the child's standard input until start()
    UniqueHandle input_;        // the agent's end of it
    UniqueHandle output_;       // the agent's end of the child's standard output
    UniqueHandle childOutput_;  // the child's standard output until start()
    UniqueHandle errors_;       // the agent's end of the child's standard error, overlapped
    UniqueHandle childErrors_;  // the child's standard error until start()
    UniqueHandle stopDrain_;    // an event: the drain thread reads what is left, then ends
    UniqueHandle readDone_;     // the event of the drain thread's reads
    UniqueHandle process_;
    char buffer_[65536];  // the drain thread's
    std::mutex mu_;
    std::string tail_;
    std::optional<int> status_;
    std::thread drain_;
};

}  // namespace

Result<std::string> executablePath() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            return std::unexpected(callError("GetModuleFileNameW", GetLastError()));
        }
        if (n < buffer.size()) {
            return narrow(std::wstring_view(buffer.data(), n));
        }
        // Longer than any path Windows accepts: something is wrong.
        if (buffer.size() >= 32768) {
            return std::unexpected(callError("GetModuleFileNameW", ERROR_INSUFFICIENT_BUFFER));
        }
        buffer.resize(buffer.size() * 2);
    }
}

Result<std::unique_ptr<PipedChild>> newPipedChild() {
    auto input = makePipe(false);
    if (!input) {
        return std::unexpected(input.error());
    }
    auto output = makePipe(true);
    if (!output) {
        return std::unexpected(output.error());
    }
    auto errors = makeErrorPipe();
    if (!errors) {
        return std::unexpected(errors.error());
    }
    UniqueHandle stopDrain(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    UniqueHandle readDone(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stopDrain || !readDone) {
        return std::unexpected(callError("CreateEventW", GetLastError()));
    }
    return std::make_unique<WindowsPipedChild>(std::move(*input), std::move(*output),
                                               std::move(*errors), std::move(stopDrain),
                                               std::move(readDone));
}

SearchFacts searchFacts() {
    return {
        .rules = SearchRules::windows,
        .executable =
            [] {
                Result<std::string> path = executablePath();
                return path ? std::optional<std::string>(*path) : std::nullopt;
            }(),
        .path = getEnv("PATH").value_or(""),
        .pathExt = getEnv("PATHEXT").value_or(""),
        .exists =
            [](const std::string& path) {
                return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
            },
        .isProgram = isFile,
    };
}
