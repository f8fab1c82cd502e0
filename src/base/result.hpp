#pragma once
// Results as values: an operation that can fail returns Result<T>, which holds
// either the value or an Error: a message for a person to read and, when the
// system gave one, its code for the program to test.

#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace qm {

struct Error {
    std::string message;
    // Empty unless the error came from the system. errno values sit in the
    // generic category; a Win32 error (from_win32, with the Win32 layer) will
    // sit in the system category.
    std::error_code code = {};

    // "Permission denied (os error 13)", with the code kept.
    static Error from_errno(int number);
    // FormatMessageW's text for a Win32 error code, trimmed, then
    // " (os error N)", with the code kept in the system category. Defined by
    // the Win32 layer (os/win32), the only one that makes such errors.
    static Error from_win32(unsigned long number);
    // A std::filesystem or other standard error: the errno form when it holds
    // an errno value, the category's own text otherwise.
    static Error from_error_code(const std::error_code& code);

    // The same error with `prefix` before its message: "open: Permission denied (os error 13)".
    Error prefixed(std::string_view prefix) &&;
};

template <class T> class [[nodiscard]] Result {
public:
    Result(T value) : m_value(std::move(value)) {}
    Result(Error error) : m_value(std::move(error)) {}

    bool ok() const { return std::holds_alternative<T>(m_value); }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<T>(m_value); }
    const T& value() const& { return std::get<T>(m_value); }
    T&& value() && { return std::get<T>(std::move(m_value)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const { return std::get<Error>(m_value); }
    const std::string& message() const { return error().message; }

private:
    std::variant<T, Error> m_value;
};

template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)), m_ok(false) {}

    bool ok() const { return m_ok; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return m_error; }
    const std::string& message() const { return m_error.message; }

private:
    Error m_error;
    bool m_ok = true;
};

inline Result<void> success() {
    return {};
}
inline Error fail(std::string message) {
    return Error{std::move(message)};
}

} // namespace qm
