#pragma once
// Operations report failure as a value: an Error carries the text that a log line or a caller shows,
// formed as context, a colon and the cause ("reg add: exit status 1: denied").
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kelm {

struct Error {
    std::string text;
};

// Prefixes a context to an error's text: wrap("download", e) gives "download: <cause>".
inline Error wrap(std::string_view context, const Error& cause) {
    return Error{std::string(context) + ": " + cause.text};
}

// Success or an Error, for operations without a value.
class Status {
public:
    Status() = default;
    Status(Error e) : err_(std::move(e)) {}  // NOLINT: an Error converts to a failed Status
    bool ok() const { return !err_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *err_; }
    const std::string& text() const { return err_->text; }

private:
    std::optional<Error> err_;
};

// A value or an Error.
template <class T>
class Result {
public:
    Result(T v) : v_(std::move(v)) {}      // NOLINT
    Result(Error e) : v_(std::move(e)) {}  // NOLINT
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }
    const Error& error() const { return std::get<1>(v_); }
    Status status() const { return ok() ? Status{} : Status{error()}; }

private:
    std::variant<T, Error> v_;
};

}  // namespace kelm
