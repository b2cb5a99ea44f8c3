// Errors are values: every fallible operation returns Result<T>, holding
// either its value or an Error. An Error carries the text the caller prints,
// stores in an item's notes or turns into a Failed message, and a kind the
// program decides on: callers branch on the kind, never on the wording.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace corvel {

// What went wrong, as far as the run's account and its decisions care.
// The names are also the words written for a failure's kind.
enum class ErrorKind {
    corrupt,      // the input is damaged or not what its name says
    unsupported,  // a format or feature this program does not read
    encrypted,    // a password or key is needed
    limit,        // a configured size, count or depth limit was reached
    no_space,     // the output or scratch file system is full
    io,           // reading input or writing output failed otherwise
    interrupted,  // the run was asked to stop before this finished
    timeout,      // the work ran past its deadline
    ocr,          // the OCR tools failed or are missing
    index,        // the search index refused or lost documents
    crashed,      // the process reading it died
};

std::string_view error_kind_name(ErrorKind kind);

struct Error {
    ErrorKind kind = ErrorKind::corrupt;
    std::string message;
};

// Most readers fail on damaged input; other kinds are named at the site.
inline Error make_error(std::string message) {
    return Error{ErrorKind::corrupt, std::move(message)};
}
inline Error make_error(ErrorKind kind, std::string message) {
    return Error{kind, std::move(message)};
}

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(state_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(state_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(state_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { return failure().message; }
    ErrorKind error_kind() const { return failure().kind; }
    const Error& failure() const {
        assert(!ok());
        return std::get<1>(state_);
    }
    // The error with its text prefixed, the kind kept: how a caller adds
    // the step that failed without losing why.
    Error failure_with_prefix(std::string_view prefix) const {
        return Error{failure().kind, std::string(prefix) + failure().message};
    }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return failure().message; }
    ErrorKind error_kind() const { return failure().kind; }
    const Error& failure() const {
        assert(failed_);
        return error_;
    }
    Error failure_with_prefix(std::string_view prefix) const {
        return Error{failure().kind, std::string(prefix) + failure().message};
    }

private:
    Error error_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace corvel
