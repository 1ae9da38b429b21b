#pragma once
// What the loader's tests need of their host, on Linux and on Windows (Wine):
// a fresh temporary folder, environment variables.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace qmtools::testing_host {

// A new, empty folder under the system's temporary folder, named after prefix.
inline std::filesystem::path MakeTempFolder(const std::string& prefix)
{
#ifdef _WIN32
    std::random_device random;
    for (;;) {
        const auto path = std::filesystem::temp_directory_path() / (prefix + std::to_string(random()));
        if (std::filesystem::create_directory(path))
            return path;
    }
#else
    std::string pattern = "/tmp/" + prefix + "XXXXXX";
    return ::mkdtemp(pattern.data());
#endif
}

inline void SetEnv(const char* name, const char* value)
{
#ifdef _WIN32
    ::_putenv_s(name, value);
#else
    ::setenv(name, value, 1);
#endif
}

inline void UnsetEnv(const char* name)
{
#ifdef _WIN32
    ::_putenv_s(name, "");  // an empty value removes it
#else
    ::unsetenv(name);
#endif
}

// A stream whose text a test reads back once the code under test has written it.
class CapturedStream {
public:
    CapturedStream()
    {
#ifdef _WIN32
        path_ = MakeTempFolder("qmcapture_") / "out";
        file_ = ::_wfopen(path_.c_str(), L"w+b");
#else
        file_ = ::open_memstream(&data_, &size_);
#endif
    }
    ~CapturedStream() { Text(); }
    CapturedStream(const CapturedStream&) = delete;
    CapturedStream& operator=(const CapturedStream&) = delete;
    std::FILE* get() const { return file_; }
    // Closes the stream and returns what was written to it.
    std::string Text()
    {
        if (file_ == nullptr)
            return text_;
#ifdef _WIN32
        std::rewind(file_);
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
            text_.append(buffer, n);
        std::fclose(file_);
        std::filesystem::remove_all(path_.parent_path());
#else
        std::fclose(file_);
        text_.assign(data_, size_);
        std::free(data_);
#endif
        file_ = nullptr;
        return text_;
    }

private:
    std::FILE* file_ = nullptr;
    std::string text_;
#ifdef _WIN32
    std::filesystem::path path_;
#else
    char* data_ = nullptr;
    std::size_t size_ = 0;
#endif
};

}  // namespace qmtools::testing_host
