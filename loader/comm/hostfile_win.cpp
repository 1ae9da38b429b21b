#include "hostfile.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "wiretext.h"
#include "zkcommtool.h"

namespace qmtools {

namespace {

// The same words as the Linux build for the common cases; the system's own otherwise.
std::string OpenFailure(DWORD error, const std::wstring& path)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return "it is a folder, not a file";
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return "No such file or directory";
    case ERROR_ACCESS_DENIED:
        return "Permission denied";
    case ERROR_SHARING_VIOLATION:
        return "the file is in use by another program";
    default:
        break;
    }
    wchar_t* text = nullptr;
    ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string cause = text != nullptr ? WideToUtf8(text) : "Windows error " + std::to_string(error);
    ::LocalFree(text);
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r' || cause.back() == '.'))
        cause.pop_back();
    return cause;
}

}  // namespace

int OpenImageFile(const std::string& path, std::string& cause)
{
    const std::wstring wide = Utf8ToWide(path);
    // Others may go on reading, writing, renaming and deleting it, as on
    // Linux: what was opened is what is sent. Windows has no FIFOs in its file
    // system; devices ("NUL", "CON") open and are refused below.
    HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        cause = OpenFailure(::GetLastError(), wide);
        return -1;
    }
    LARGE_INTEGER size{};
    if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileSizeEx(handle, &size)) {
        cause = "it is not a regular file";
        ::CloseHandle(handle);
        return -1;
    }
    if (static_cast<std::uint64_t>(size.QuadPart) > kLargestImage) {
        cause = "the file is 4 GiB or larger; the panel takes files of at most 4294967295 bytes";
        ::CloseHandle(handle);
        return -1;
    }
    // Handles are not inherited by child processes unless asked for.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        cause = "too many open files";
        ::CloseHandle(handle);
    }
    return fd;
}

void CloseImageFile(int fd) { ::_close(fd); }

std::optional<std::uint64_t> HostFileSize(const std::string& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(Utf8ToWide(path).c_str(), GetFileExInfoStandard, &data))
        return std::nullopt;
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::optional<std::uint64_t> OpenFileSize(int fd)
{
    struct _stat64 st {};
    if (::_fstat64(fd, &st) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace qmtools
