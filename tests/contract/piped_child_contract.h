// The piped child's contract, which the posix_spawn and the CreateProcessW children both keep:
// the encoder runs on pipes for as long as the agent wants it and no longer. Each OS's fixture
// file supplies how a test watches another process and what a failed start says.
#pragma once

#include <memory>
#include <string>

// Another process, watched by its id from the moment this is made.
class ProcessWatch {
public:
    virtual ~ProcessWatch() = default;
    // Gone, or ended and not yet reaped by its parent.
    virtual bool ended() = 0;
    // Ends it, for a test that leaves it running by mistake.
    virtual void kill() = 0;
};

std::unique_ptr<ProcessWatch> watchProcess(unsigned long pid);

// A handle of the test process that a child would inherit if the start let it (what a library
// such as Asio creates for a socket); closed when this goes.
class InheritableHandle {
public:
    virtual ~InheritableHandle() = default;
    virtual unsigned long long value() const = 0;
};

std::unique_ptr<InheritableHandle> openInheritableHandle();

// How the error of a start of `program` that cannot succeed begins.
std::string startFailurePrefix(const std::string& program);

// The status a child ended by kill() reports.
int killedStatus();
