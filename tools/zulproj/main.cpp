// zulproj: writes and reads the compiled project file "vavov.bin" of zul.
//   zulproj build DESCRIPTION OUT   writes OUT from a TOML description
//   zulproj check DESCRIPTION       reads the description, writes nothing
//   zulproj dump FILE               prints what zul reads from FILE
#include "projectdesc.h"

#include <zultools/options.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace {

const char* const kUsage =
    "usage: zulproj build DESCRIPTION OUT\n"
    "       zulproj check DESCRIPTION\n"
    "       zulproj dump FILE\n"
    "\n"
    "build  writes the project file OUT (zul's vavov.bin) from a TOML description\n"
    "       (zulproj(5)); a file that is there is replaced whole or not at all\n"
    "check  reads the description and says what build would write, writing nothing\n"
    "dump   prints what zul reads from any project file, as a description;\n"
    "       status 1 if the file is damaged\n"
    "\n"
    "  -h, --help     this text\n"
    "  -V, --version  the program's version\n";

int Usage() {
    std::cerr << kUsage;
    return 2;
}

// Project files and descriptions are small; anything larger is not one.
constexpr off_t kMaxInputBytes = 64 << 20;

// Opens an input: a regular file of at most kMaxInputBytes (never a folder, a
// device or a FIFO, which would fail late, read for ever or block). -1 after
// the message.
int OpenInput(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        std::cerr << "zulproj: cannot read " << path << ": " << std::strerror(errno) << "\n";
        if (fd >= 0) ::close(fd);
        return -1;
    }
    const char* why = !S_ISREG(st.st_mode)        ? "not a regular file"
                      : st.st_size > kMaxInputBytes ? "too large for a project file (more than 64 MiB)"
                                                    : nullptr;
    if (why) {
        std::cerr << "zulproj: " << path << ": " << why << "\n";
        if (fd >= 0) ::close(fd);
        return -1;
    }
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Replaces `path` with `bytes` at once: a temporary file made exclusively in
// the same folder (never through a symlink at its name), synced, renamed over
// the target. Only a regular file is replaced, never a device, FIFO or folder.
bool WriteAtomically(const std::string& path, const std::vector<uint8_t>& bytes) {
    struct stat st{};
    mode_t mode = 0666 & ~[] { const mode_t m = ::umask(0); ::umask(m); return m; }();
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            std::cerr << "zulproj: " << path << ": not a regular file, not replaced\n";
            return false;
        }
        mode = st.st_mode & 07777;
    }
    const std::size_t slash = path.rfind('/');
    std::string tmp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".zulproj-XXXXXX";
    const int fd = ::mkstemp(tmp.data());   // O_CREAT | O_EXCL: never follows a planted symlink
    if (fd < 0) {
        std::cerr << "zulproj: cannot write " << tmp << ": " << std::strerror(errno) << "\n";
        return false;
    }
    bool ok = ::fchmod(fd, mode) == 0;
    for (std::size_t at = 0; ok && at < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) at += std::size_t(n);
    }
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::cerr << "zulproj: cannot write " << path << "\n";
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// The whole text of the input `path`, or nullopt after the message.
std::optional<std::string> ReadInput(const std::string& path) {
    const int fd = OpenInput(path);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || text.size() + std::size_t(n) > std::size_t(kMaxInputBytes)) {
            std::cerr << "zulproj: cannot read " << path << "\n";
            ::close(fd);
            return std::nullopt;
        }
        text.append(buf, std::size_t(n));
    }
    ::close(fd);
    return text;
}

// The named driver settings go beside the project file; a project without
// any has no such file, so a stale one is removed.
bool WriteDriverSettings(const std::string& outPath, const std::vector<zul::DriverSetting>& named) {
    const std::string path = zul::DriverSettingsPath(outPath);
    if (!named.empty()) {
        const std::string text = zul::FormatDriverSettings(named);
        return WriteAtomically(path, std::vector<uint8_t>(text.begin(), text.end()));
    }
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) != 0) {
        std::cerr << "zulproj: cannot remove " << path << ": " << std::strerror(errno) << "\n";
        return false;
    }
    return true;
}

// `outPath` empty: only checked, nothing written.
int Build(const std::string& descPath, const std::string& outPath) {
    const std::optional<std::string> text = ReadInput(descPath);
    if (!text) return 1;
    zul::ProjectDesc desc;
    std::vector<zul::DriverSetting> named;
    std::string error;
    if (!zulproj::ParseDescription(*text, descPath, desc, error, &named)) {
        std::cerr << "zulproj: " << error << "\n";
        return 1;
    }
    const std::vector<uint8_t> image = zul::BuildProjectImage(desc);
    // A failed write never leaves a half project file where zul looks for one.
    if (!outPath.empty() && (!WriteDriverSettings(outPath, named) || !WriteAtomically(outPath, image))) return 1;
    std::cout << (outPath.empty() ? descPath : outPath) << ": " << desc.segments.size() << " ports, "
              << desc.registers.size() << " registers, "
              << image.size() << " bytes\n";
    return 0;
}

int Dump(const std::string& path) {
    const int fd = OpenInput(path);
    if (fd < 0) return 1;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(::fdopen(fd, "rb"), std::fclose);
    if (!f) {
        ::close(fd);
        std::cerr << "zulproj: cannot read " << path << "\n";
        return 1;
    }
    zul::ByteSource src(f.get());
    std::vector<zul::DriverSetting> named;
    const std::string settingsPath = zul::DriverSettingsPath(path);
    if (struct stat st{}; ::stat(settingsPath.c_str(), &st) == 0) {
        const std::optional<std::string> text = ReadInput(settingsPath);
        std::string error;
        if (!text || !zul::ParseDriverSettings(*text, named, error)) {
            if (text) std::cerr << "zulproj: " << settingsPath << ": " << error << "\n";
            return 1;
        }
    }
    return zulproj::DumpProject(src, std::cout, named);
}

}  // namespace

int main(int argc, char** argv) {
    static const option longopts[] = {
        {"help", no_argument, nullptr, 'h'}, {"version", no_argument, nullptr, 'V'}, {nullptr, 0, nullptr, 0}};
    const zultools::ParsedOptions parsed = zultools::ParseOptions(argc, argv, "hV", longopts);
    if (!parsed.error.empty()) {
        std::cerr << "zulproj: " << parsed.error << "\n";
        return Usage();
    }
    for (const auto& [code, value] : parsed.options) {
        if (code == 'h') {
            std::cout << kUsage;
            return 0;
        }
        std::cout << "zulproj " << PANEL_VERSION << "\n";
        return 0;
    }
    const std::vector<std::string>& a = parsed.operands;
    const std::string cmd = a.empty() ? "" : a[0];
    if (cmd == "build" && a.size() == 3) return Build(a[1], a[2]);
    if (cmd == "check" && a.size() == 2) return Build(a[1], "");
    if (cmd == "dump" && a.size() == 2) return Dump(a[1]);
    return Usage();
}
