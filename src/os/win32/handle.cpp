#include "os/handle.hpp"

#include "os/win32/text.hpp"

#include <windows.h>

namespace qm::os {

bool Handle::valid() const {
    return m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE;
}

void Handle::reset(NativeHandle handle) {
    if (valid() && m_handle != handle)
        ::CloseHandle(m_handle);
    m_handle = handle;
}

Result<Pipe> make_pipe() {
    // Neither end is inheritable; the process layer marks the child's end
    // for the one child that gets it.
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, nullptr, 0))
        return win32::last_error();
    return Pipe{Handle(read_end), Handle(write_end)};
}

Result<std::size_t> read_some(const Handle& handle, char* buffer, std::size_t size) {
    DWORD got = 0;
    DWORD wanted = size > MAXDWORD ? MAXDWORD : DWORD(size);
    if (::ReadFile(handle.get(), buffer, wanted, &got, nullptr))
        return std::size_t(got);
    DWORD error = ::GetLastError();
    // The writer closed its end: the end of the stream, not an error.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF)
        return std::size_t(0);
    return Error::from_win32(error);
}

Result<void> write_all(const Handle& handle, const char* data, std::size_t size) {
    while (size > 0) {
        DWORD put = 0;
        DWORD chunk = size > MAXDWORD ? MAXDWORD : DWORD(size);
        if (!::WriteFile(handle.get(), data, chunk, &put, nullptr))
            return win32::last_error();
        data += put;
        size -= put;
    }
    return success();
}

} // namespace qm::os
