// qmtools-cli: downloads system images to an operator panel, shows what the
// panel reports about itself, and lists the panels on the USB bus.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commmanager.h"
#include "libusbtransport.h"
#include "linkoptions.h"
#include "progress.h"
#include "wiretext.h"
#include "zkcommtool.h"

#ifndef QMTOOLS_VERSION
#define QMTOOLS_VERSION "0.0.0"
#endif

namespace qmtools {
namespace {

enum Exit : int {
    kOk = 0,
    kUsage = 1,
    kLinkFailed = 2,
    kIdentifyFailed = 3,
    kFileFailed = 4,
    kTransferFailed = 5,
};

// The images in the order the update dialog offers them; the device name is
// what the panel stores the image as.
const char* const kImages[] = {"logo", "kernel", "rootfs", "boot"};

std::string Help()
{
    return "Usage: qmtools-cli [OPTIONS] COMMAND\n"
           "\n"
           "Commands:\n"
           "  download [--logo F] [--kernel F] [--rootfs F] [--boot F]\n"
           "                       download each given image in turn (logo, kernel, rootfs, boot),\n"
           "                       each over a fresh link: open, identify, download, close\n"
           "  info                 identify the panel: hardware id, device id, MAC, IP, run mode, versions\n"
           "  devices              list the USB devices with the panel's id and whether each can be opened\n"
           "\n"
           "Options:\n"
           "  --trace              print every frame sent (>) and received (<) in hex, with its length\n"
           "  --help               this text\n"
           "  --version            the program's version\n" +
           LinkOptionsHelp() +
           "\n"
           "Exit status:\n"
           "  0  success\n"
           "  1  bad command line\n"
           "  2  link: no panel found, or it cannot be opened\n"
           "  3  identification: the panel does not answer commands 1 and 2\n"
           "  4  file: an image cannot be opened or read, or is 4 GiB or larger\n"
           "  5  transfer: the panel refused the file, a packet failed three times, or the final check failed\n";
}

int Usage(const std::string& message)
{
    std::fprintf(stderr, "qmtools-cli: %s\nTry 'qmtools-cli --help'.\n", message.c_str());
    return kUsage;
}

std::string Hex(const std::uint8_t* data, std::size_t n, const char* separator)
{
    std::string out;
    char byte[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(byte, sizeof byte, "%02X", data[i]);
        if (i > 0)
            out += separator;
        out += byte;
    }
    return out;
}

// A device id shows as text when it is printable, in hex otherwise.
std::string DeviceIdText(const std::uint8_t (&id)[12])
{
    std::size_t end = 12;
    while (end > 0 && id[end - 1] == 0)
        --end;
    for (std::size_t i = 0; i < end; ++i)
        if (id[i] < 0x20 || id[i] > 0x7E)
            return Hex(id, 12, " ");
    return std::string(reinterpret_cast<const char*>(id), end) + " (" + Hex(id, 12, " ") + ")";
}

// Opens a fresh tool and identifies the panel. Returns kOk with the tool open.
int OpenAndIdentify(CZKCommTool& tool, const LinkSetup& links, slave_info& slave, version_info& version,
                    ProgressPrinter& printer)
{
    if (!tool.OpenLink(CCommManager::CreateComm(CCommConfig{}, links.transports))) {
        tool.CloseLink();
        printer.Line("error: no panel could be opened (see 'qmtools-cli devices')");
        return kLinkFailed;
    }
    if (!tool.GetSlaveInfo(slave) || !tool.GetVersionInfo(version)) {
        tool.CloseLink();
        printer.Line("error: the panel does not answer the identification commands");
        return kIdentifyFailed;
    }
    return kOk;
}

int Info(const LinkSetup& links, ProgressPrinter& printer)
{
    CZKCommTool tool;
    slave_info slave{};
    version_info version{};
    if (const int rc = OpenAndIdentify(tool, links, slave, version, printer); rc != kOk)
        return rc;
    tool.CloseLink();
    std::printf("hardware id : 0x%08X (%u)\n", slave.hwId, slave.hwId);
    std::printf("device id   : %s\n", DeviceIdText(slave.devId).c_str());
    std::printf("MAC address : %s\n", Hex(slave.macAddr, 6, ":").c_str());
    std::printf("IP address  : %u.%u.%u.%u\n", slave.ipAddr[0], slave.ipAddr[1], slave.ipAddr[2], slave.ipAddr[3]);
    std::printf("run mode    : %u (%s)\n", version.runMode, version.runMode == 1 ? "normal system" : "recovery system");
    std::printf("versions    :");
    for (std::uint16_t v : version.versions)
        std::printf(" %u.%u", v >> 8, v & 0xFF);
    std::printf("\n");
    return kOk;
}

int Devices(const LinkOptions& options)
{
    if (options.simulate) {
        std::printf("%s simulated panel: opens\n", FormatUsbId(options.usbId).c_str());
        return kOk;
    }
    std::vector<UsbDeviceReport> reports;
    std::string error;
    if (!ListUsbDevices(options.usbId, reports, error)) {
        std::fprintf(stderr, "error: %s\n", error.c_str());
        return kLinkFailed;
    }
    if (reports.empty()) {
        std::printf("no USB device with id %s is attached (a different id? use --usb-id VVVV:PPPP)\n",
                    FormatUsbId(options.usbId).c_str());
        return kLinkFailed;
    }
    bool anyOpens = false;
    for (const auto& r : reports) {
        std::printf("%s bus %03d device %03d port %s: %s\n", FormatUsbId(options.usbId).c_str(), r.bus, r.address,
                    r.port.c_str(), r.opens ? "opens" : ("does not open: " + r.problem).c_str());
        anyOpens = anyOpens || r.opens;
    }
    return anyOpens ? kOk : kLinkFailed;
}

int DownloadOne(const std::string& device, const std::string& path, const LinkSetup& links, ProgressPrinter& printer,
                bool trace)
{
    printer.Line("== " + device + ": " + path);
    CZKCommTool tool;
    bool fileError = false;
    tool.SetFileErrorHandler([&](const std::wstring& file, const std::string& cause) {
        fileError = true;
        printer.Line("error: " + WideToUtf8(file) + ": " + cause);
    });
    if (trace)
        tool.SetDebugTrace([&](const std::string& line) {
            printer.Line(line.substr(0, line.find_last_not_of("\r\n") + 1));
        });
    slave_info slave{};
    version_info version{};
    if (const int rc = OpenAndIdentify(tool, links, slave, version, printer); rc != kOk)
        return rc;

    struct stat st {};
    printer.Begin(::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0);
    std::string result;
    DownloadCallback callback;
    callback.progress = [&](const std::wstring& text, int position, int total) {
        const std::string line = WideToUtf8(text);
        if (total > 0 && !line.ends_with("success! ") && !line.ends_with("failed! "))
            printer.Progress(line, position, total);
        else if (line != result)
            result = line;  // a result caption: shown once below
    };
    callback.log = [&](const std::wstring& text) { printer.Line(WideToUtf8(text)); };
    const bool ok = tool.DownloadFile(Utf8ToWide(path), Utf8ToWide(device), callback);
    printer.End();
    tool.CloseLink();
    if (!result.empty())
        printer.Line(result);
    if (ok)
        return kOk;
    return fileError ? kFileFailed : kTransferFailed;
}

}  // namespace
}  // namespace qmtools

int main(int argc, char** argv)
{
    using namespace qmtools;
    std::vector<std::string> args(argv, argv + argc);
    LinkOptions options;
    std::string error;
    if (!TakeLinkOptions(args, options, error))
        return Usage(error);

    bool trace = false;
    std::optional<std::string> command;
    std::map<std::string, std::string> images;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(Help().c_str(), stdout);
            return kOk;
        }
        if (arg == "--version") {
            std::printf("qmtools-cli %s\n", QMTOOLS_VERSION);
            return kOk;
        }
        if (arg == "--trace") {
            trace = true;
            continue;
        }
        if (!command) {
            if (arg != "download" && arg != "info" && arg != "devices")
                return Usage("unknown command \"" + arg + "\"");
            command = arg;
            continue;
        }
        bool known = false;
        for (const char* image : kImages) {
            const std::string name = std::string("--") + image;
            std::string value;
            if (arg == name) {
                if (i + 1 >= args.size())
                    return Usage(name + " needs a file");
                value = args[++i];
            } else if (arg.starts_with(name + "=")) {
                value = arg.substr(name.size() + 1);
            } else {
                continue;
            }
            if (*command != "download")
                return Usage(name + " belongs to the download command");
            if (value.empty())
                return Usage(name + " needs a file");
            images[image] = value;
            known = true;
        }
        if (!known)
            return Usage("unknown argument \"" + arg + "\"");
    }
    if (!command)
        return Usage("no command given");

    ProgressPrinter printer(stdout, ::isatty(STDOUT_FILENO) != 0);
    if (trace)
        options.trace = [&printer](const std::string& line) { printer.Line(line); };
    const LinkSetup links = ApplyLinkOptions(options);

    if (*command == "devices")
        return Devices(options);
    if (*command == "info")
        return Info(links, printer);
    if (images.empty())
        return Usage("download needs at least one of --logo, --kernel, --rootfs, --boot");
    // Every image must be readable before the first one is sent, so that a typo
    // does not leave the panel with half of a set.
    for (const auto& [image, path] : images) {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) {
            std::fprintf(stderr, "error: %s: %s\n", path.c_str(), std::strerror(errno));
            return kFileFailed;
        }
        std::fclose(f);
    }
    for (const char* image : kImages) {
        const auto it = images.find(image);
        if (it == images.end())
            continue;
        if (const int rc = DownloadOne(image, it->second, links, printer, trace); rc != kOk)
            return rc;
    }
    return kOk;
}
