// Errors are values: an operation returns Result<T>, and a failure carries the text the log shows.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    // `message` already contains the cause's text; the cause is kept for callers that inspect it.
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(std::in_place, std::move(message));
}
