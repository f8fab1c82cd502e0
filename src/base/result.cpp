#include "base/result.hpp"

namespace qm {

Error Error::from_errno(int number) {
    // The generic category's text is strerror_r's, without its shared buffer.
    return Error{std::generic_category().message(number) + " (os error " + std::to_string(number) + ")",
                 std::error_code(number, std::generic_category())};
}

Error Error::from_error_code(const std::error_code& code) {
#ifdef _WIN32
    // On Windows the system category holds Win32 error codes.
    if (code.category() == std::system_category()) {
        Error error = from_win32(static_cast<unsigned long>(code.value()));
        error.code = code;
        return error;
    }
#endif
    // On POSIX the system category holds errno values too.
    if (code.category() == std::generic_category() || code.category() == std::system_category()) {
        Error error = from_errno(code.value());
        error.code = code;
        return error;
    }
    return Error{code.message(), code};
}

Error Error::prefixed(std::string_view prefix) && {
    message.insert(0, prefix);
    return std::move(*this);
}

} // namespace qm
