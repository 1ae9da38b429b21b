// qmtools-cli: downloads system images to operator panels (one, or several at
// once on a production line), shows what a panel reports about itself, and
// lists the panels on the USB bus.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clihost.h"
#include "commmanager.h"
#include "hostfile.h"
#include "libusbtransport.h"
#include "linkoptions.h"
#include "panelselect.h"
#include "report.h"
#include "wiretext.h"
#include "zkcommtool.h"

#ifndef QMTOOLS_VERSION
// Stands in when the build passes no version; --version prints it.
#define QMTOOLS_VERSION "0.0.0"
#endif

namespace qmtools {
namespace {

// Scripts see these numbers, and the help text and the tests repeat them, so a change here must be
// made there too. Zero has to stay success, because callers compare with kOk and main returns the
// value as the process status.
enum Exit : int {
    kOk = 0,
    kUsage = 1,
    kLinkFailed = 2,
    kIdentifyFailed = 3,
    kFileFailed = 4,
    kTransferFailed = 5,
    kNoPanel = 6,
    kAmbiguous = 7,
    kInterrupted = 8,
};

// The request that asked the run to stop (SIGINT, SIGTERM, SIGHUP; Ctrl-C on
// Windows), 0 while none has.
std::atomic<int> stopSignal{0};

// exchange stores the new request and returns the old one in a single step, so of two requests
// arriving together just one counts as the first. SIGINT (2) followed by SIGTERM (15) makes the
// second call get 2 back and end the process with 8. A request must not be 0, which stands for
// none; the Windows handler adds 1 to its event for that reason.
extern "C" void OnStopSignal(int signal)
{
    // The first one lets the transfer end at the next packet and the report be
    // written; a second one ends the process at once.
    if (stopSignal.exchange(signal) != 0)
        StopAtOnce("\nqmtools-cli: interrupted again: stopping at once\n", kInterrupted);
}

// Polled by the download through its cancelled callback, and by the loops over images and panels.
// Nothing sets the value back to 0, so once true it stays true for the rest of the run.
bool Stopping() { return stopSignal.load() != 0; }

// The images in the order the update dialog offers them; the device name is
// what the panel stores the image as.
const char* const kImages[] = {"logo", "kernel", "rootfs", "boot"};

using Clock = std::chrono::steady_clock;

// The text has a fixed part, the link options' own help and the host's names for its stop
// requests. The list of exit statuses has to agree with the Exit values.
std::string Help()
{
    return "Usage: qmtools-cli [OPTIONS] COMMAND\n"
           "\n"
           "Commands:\n"
           "  download [--logo F] [--kernel F] [--rootfs F] [--boot F]\n"
           "                       download each given image in turn (logo, kernel, rootfs, boot),\n"
           "                       each over a fresh link: open, identify, download, close\n"
           "  info                 identify the panel: hardware id, device id, MAC, IP, run mode, versions\n"
           "  devices              list the panels with the id: port, serial, vendor:product, whether each opens\n"
           "  udev-rule            print the udev rule that lets users open panels with the id\n"
           "\n"
           "Choosing panels (download and info):\n"
           "  --device PORT|SERIAL a panel by USB port path (as 1-4.2, see 'devices') or serial number;\n"
           "                       give it several times to download to several panels at once\n"
           "  --all                download to every attached panel at once, one worker per panel\n"
           "  --wait[=SECONDS]     wait for the panels to appear (no limit without SECONDS)\n"
           "  With several panels attached and neither --device nor --all, nothing is sent.\n"
           "\n"
           "Options:\n"
           "  --json               one JSON object per line for every event (see the README)\n"
           "  --trace              print every frame sent (>) and received (<) in hex, with its length\n"
           "  --help               this text\n"
           "  --version            the program's version\n" +
           LinkOptionsHelp() +
           "\n"
           "Exit status:\n"
           "  0  success\n"
           "  1  bad command line\n"
           "  2  link: no panel found, it cannot be opened, or it was unplugged during the download\n"
           "  3  identification: the panel does not answer commands 1 and 2\n"
           "  4  file: an image cannot be opened or read, or is 4 GiB or larger\n"
           "  5  transfer: the panel refused the file, a packet failed three times, or the final check failed\n"
           "  6  no panel matches --device, or --all found none\n"
           "  7  several panels could be meant: choose with --device, or use --all\n"
           "  8  interrupted by " + std::string(kStopRequests) + " (a second one stops at once)\n"
           "  With several panels the status is that of the first panel that failed.\n";
}

// Returns the status so that a caller can print and leave in one statement. It writes to standard
// error directly, since the command line is parsed before a reporter exists.
int Usage(const std::string& message)
{
    std::fprintf(stderr, "qmtools-cli: %s\nTry 'qmtools-cli --help'.\n", message.c_str());
    return kUsage;
}

// The separator goes between bytes, not after the last: 0x02 and 0x5A with ":" give "02:5A". No
// bytes give an empty string.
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
    // Only zeros at the end are padding; a zero in the middle counts as unprintable and turns the
    // whole id to hex. "SIM-PANEL-01" fills all 12 bytes and leaves no terminator, which is why
    // the length is passed along when the text is built. An id of zeros alone gives empty text
    // followed by the hex in brackets.
    std::size_t end = 12;
    while (end > 0 && id[end - 1] == 0)
        --end;
    for (std::size_t i = 0; i < end; ++i)
        if (id[i] < 0x20 || id[i] > 0x7E)
            return Hex(id, 12, " ");
    return std::string(reinterpret_cast<const char*>(id), end) + " (" + Hex(id, 12, " ") + ")";
}

// Holds what ParseArguments found once the link options were taken out.
struct Arguments {
    std::optional<std::string> command;
    // Image name to path. A map walks its keys alphabetically, boot before logo, so code that
    // needs the download order must go through kImages instead.
    std::map<std::string, std::string> images;
    std::vector<DeviceSelector> devices;
    bool all = false;
    // Empty means do not wait at all.
    std::optional<int> waitSeconds;  // -1: no limit
    bool trace = false;
    bool json = false;
};

// One panel a worker talks to.
struct Target {
    // Without a port there is nothing to look up afterwards, so DownloadOne skips its check for an
    // unplugged panel.
    std::string port;  // empty: the first panel that opens
    // A factory and not an open link, because each image is sent over a link of its own.
    UsbTransportFactory transports;
    std::string problem;  // why the panel did not open when it was listed, if it did not
};

// Opens a fresh tool and identifies the panel. Returns kOk with the tool open.
int OpenAndIdentify(CZKCommTool& tool, const Target& target, slave_info& slave, version_info& version,
                    CReporter& reporter)
{
    // Both failure paths close the tool here. After kOk the link is open and closing it is up to
    // the caller.
    if (!tool.OpenLink(CCommManager::CreateComm(CCommConfig{}, target.transports))) {
        tool.CloseLink();
        // A panel that is there but cannot be opened (no driver, no permission)
        // is not "no panel": say what it lacks.
        reporter.Error(target.port, target.problem.empty()
                                        ? "no panel could be opened (see 'qmtools-cli devices')"
                                        : "the panel at " + target.port + " does not open: " + target.problem);
        return kLinkFailed;
    }
    // The version is asked for only if the first record arrived. Either failure gives the same
    // message and status.
    if (!tool.GetSlaveInfo(slave) || !tool.GetVersionInfo(version)) {
        tool.CloseLink();
        reporter.Error(target.port, "the panel does not answer the identification commands");
        return kIdentifyFailed;
    }
    return kOk;
}

int Info(const Target& target, CReporter& reporter)
{
    CZKCommTool tool;
    slave_info slave{};
    version_info version{};
    if (const int rc = OpenAndIdentify(tool, target, slave, version, reporter); rc != kOk)
        return rc;
    // Both records are already in local variables, so the panel can be released before anything is
    // printed.
    tool.CloseLink();
    std::printf("hardware id : 0x%08X (%u)\n", slave.hwId, slave.hwId);
    std::printf("device id   : %s\n", DeviceIdText(slave.devId).c_str());
    std::printf("MAC address : %s\n", Hex(slave.macAddr, 6, ":").c_str());
    std::printf("IP address  : %u.%u.%u.%u\n", slave.ipAddr[0], slave.ipAddr[1], slave.ipAddr[2], slave.ipAddr[3]);
    // Any mode other than 1 is shown as the recovery system.
    std::printf("run mode    : %u (%s)\n", version.runMode, version.runMode == 1 ? "normal system" : "recovery system");
    std::printf("versions    :");
    // The high byte is the number before the dot and the low byte the one after it: 0x0102 prints
    // as 1.2.
    for (std::uint16_t v : version.versions)
        std::printf(" %u.%u", v >> 8, v & 0xFF);
    std::printf("\n");
    return kOk;
}

int Devices(const LinkOptions& options, const LinkSetup& links, const Arguments& args, CReporter& reporter)
{
    std::vector<PanelEntry> found;
    std::string error;
    if (!links.list(found, error)) {
        std::fprintf(stderr, "error: %s\n", error.c_str());
        return kLinkFailed;
    }
    if (found.empty()) {
        if (args.json)
            reporter.Error("", "no USB device with id " + FormatUsbId(options.usbId) + " is attached");
        else
            std::printf("no USB device with id %s is attached (a different id? use --usb-id VVVV:PPPP)\n",
                        FormatUsbId(options.usbId).c_str());
        return kLinkFailed;
    }
    // One panel that opens is enough for status 0. With two attached and one lacking permission
    // the command still succeeds, and the line of the other tells what it lacks.
    bool anyOpens = false;
    for (const auto& panel : found) {
        if (args.json)
            reporter.Panel(panel);
        else if (options.simulate)
            std::printf("%s simulated panel port %s serial %s: %s\n", FormatUsbId(panel.id).c_str(),
                        panel.port.c_str(), panel.serial.c_str(),
                        panel.opens ? "opens" : ("does not open: " + panel.problem).c_str());
        else
            std::printf("%s port %s serial %s: %s\n", FormatUsbId(panel.id).c_str(), panel.port.c_str(),
                        panel.serial.empty() ? "-" : panel.serial.c_str(),
                        panel.opens ? "opens" : ("does not open: " + panel.problem).c_str());
        anyOpens = anyOpens || panel.opens;
    }
    return anyOpens ? kOk : kLinkFailed;
}

// Compares ports only, so another panel plugged into the same port in the meantime also counts as
// attached.
bool StillAttached(const LinkSetup& links, const std::string& port)
{
    std::vector<PanelEntry> found;
    std::string error;
    if (!links.list(found, error))
        return true;  // cannot tell: report the transfer's own failure
    for (const auto& p : found)
        if (p.port == port)
            return true;
    return false;
}

// Sends one image over its own link and fills result for the summary. There is no early return: a
// panel that does not open also reaches ImageDone, so each ImageStarted gets its counterpart.
int DownloadOne(const Target& target, const std::string& image, const std::string& path, const LinkSetup& links,
                CReporter& reporter, bool trace, ImageResult& result)
{
    const auto start = Clock::now();
    result = ImageResult{target.port, image, path, kOk, 0, 0};
    // A size that cannot be read is announced as 0 here; the failure itself comes up when the tool
    // opens the file.
    const std::uint64_t size = HostFileSize(path).value_or(0);
    reporter.ImageStarted(target.port, image, path, size);
    CZKCommTool tool;
    // DownloadFile returns only true or false. This flag, set by the handler below, is what tells
    // a file that failed from a panel that failed.
    bool fileError = false;
    tool.SetFileErrorHandler([&](const std::wstring& file, const std::string& cause) {
        fileError = true;
        reporter.Error(target.port, WideToUtf8(file) + ": " + cause);
    });
    if (trace)
        tool.SetDebugTrace([&](const std::string& line) {
            // Cuts line ends off the tail. For "ab\r\n" the last other character is at 1, so 2
            // characters stay. A line of nothing but line ends gives npos, and npos + 1 wraps to
            // 0, an empty string.
            reporter.Log(target.port, line.substr(0, line.find_last_not_of("\r\n") + 1));
        });
    slave_info slave{};
    version_info version{};
    int status = OpenAndIdentify(tool, target, slave, version, reporter);
    // Stays empty when the panel could not be opened or identified, and is passed to ImageDone
    // like that.
    std::string resultLine;
    bool ok = false;
    if (status == kOk) {
        DownloadCallback callback;
        callback.progress = [&](const std::wstring& text, int position, int total) {
            const std::string line = WideToUtf8(text);
            // Progress and the final caption arrive through the same callback and are told apart
            // by their ending. The blank after the exclamation mark is part of the match: a
            // caption without it would be reported as progress.
            if (total > 0 && !line.ends_with("success! ") && !line.ends_with("failed! "))
                reporter.Progress(target.port, image, line, position, total);
            else
                resultLine = line;  // a result caption: shown once the transfer is over
        };
        callback.log = [&](const std::wstring& text) { reporter.Log(target.port, WideToUtf8(text)); };
        callback.retry = [&](int packet, int attempt) { reporter.Retry(target.port, image, packet, attempt); };
        // Lets a stop request end the transfer from inside DownloadFile, which then returns
        // without success and leads to kInterrupted below.
        callback.cancelled = Stopping;
        ok = tool.DownloadFile(Utf8ToWide(path), Utf8ToWide(image), callback);
        tool.CloseLink();
        // The order decides what is reported. An image that was completed counts as a success even
        // if a stop request came during it, a file error outranks the stop request, and a transfer
        // failure is what remains.
        status = ok ? kOk : fileError ? kFileFailed : Stopping() ? kInterrupted : kTransferFailed;
        // The bus is listed again only after a transfer failure on a known port. If the port is
        // gone, the status changes from 5 to 2.
        if (status == kTransferFailed && !target.port.empty() && !StillAttached(links, target.port)) {
            reporter.Error(target.port, "the panel at " + target.port + " was unplugged during the download");
            status = kLinkFailed;
        }
    }
    result.status = status;
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // An image that was cut off counts as 0 bytes, not as the part that went over.
    result.bytes = ok ? size : 0;
    reporter.ImageDone(result, resultLine);
    return status;
}

// "logo" and "kernel" give "logo, kernel". An empty list gives "none", so no part of the
// interruption message is left blank.
std::string Join(const std::vector<std::string>& names)
{
    std::string out;
    for (const auto& n : names)
        out += (out.empty() ? "" : ", ") + n;
    return out.empty() ? "none" : out;
}

// After a stop signal: which images of this panel went over completely, which was cut off, which never started.
void ReportInterruption(const Target& target, const std::map<std::string, std::string>& images,
                        const std::vector<ImageResult>& results, CReporter& reporter)
{
    std::vector<std::string> sent, cut, notSent;
    for (const char* image : kImages) {
        if (!images.contains(image))
            continue;
        // DownloadAll adds a result for each image it tried, so an image without one never
        // started. One with any status but kOk is listed as interrupted.
        const auto r = std::find_if(results.begin(), results.end(), [&](const ImageResult& x) { return x.image == image; });
        (r == results.end() ? notSent : r->status == kOk ? sent : cut).push_back(image);
    }
    reporter.Error(target.port, std::string("interrupted by ") + StopName(stopSignal.load()) + ": sent completely: " +
                                    Join(sent) + "; interrupted: " + Join(cut) + "; not sent: " + Join(notSent));
}

// Every image in turn on one panel; the first failure (or a stop signal) ends that panel's run.
void DownloadAll(const Target& target, const std::map<std::string, std::string>& images, const LinkSetup& links,
                 CReporter& reporter, bool trace, std::vector<ImageResult>& results)
{
    for (const char* image : kImages) {
        const auto it = images.find(image);
        // After a stop request the remaining images are skipped one by one. They get no result,
        // and the report below relies on that to list them as not sent.
        if (it == images.end() || Stopping())
            continue;
        ImageResult result;
        const int status = DownloadOne(target, image, it->second, links, reporter, trace, result);
        // Stored before the status is looked at, so that the failed image also appears in the
        // summary and in the run's status.
        results.push_back(result);
        if (status != kOk)
            break;
    }
    // Runs after a failure too, and even if the last image was completed before the stop took
    // hold; the lists then name what was sent and say none for the rest.
    if (Stopping())
        ReportInterruption(target, images, results, reporter);
}

// Every image must be usable (a regular file, readable, of a size the head can
// announce) before the first one is sent, so that a typo does not leave the
// panel with half of a set. A FIFO is refused without waiting for a writer.
int CheckImages(const std::map<std::string, std::string>& images, CReporter& reporter)
{
    // The map goes by name, so with both boot and logo unusable it is boot that gets reported.
    // Checking ends at the first bad file.
    for (const auto& [image, path] : images) {
        std::string cause;
        const int fd = OpenImageFile(path, cause);
        if (fd < 0) {
            reporter.Error("", path + ": " + cause);
            return kFileFailed;
        }
        // Opening was just the test. The download gets the path and not this descriptor, so the
        // file is opened again when its turn comes.
        CloseImageFile(fd);
    }
    return kOk;
}

// Lists the panels and picks the ones the arguments name, waiting for them
// if asked to. On success targets holds one entry per panel (or one for "the
// first that opens" when none is listed and none was named).
int ChoosePanels(const LinkSetup& links, const Arguments& args, CReporter& reporter, std::vector<Target>& targets)
{
    // False both without --wait and for a wait without limit, the -1 case. The deadline on the
    // next line has a meaning only when this is true.
    const bool limited = args.waitSeconds && *args.waitSeconds >= 0;
    const auto deadline = Clock::now() + std::chrono::seconds(limited ? *args.waitSeconds : 0);
    const bool named = args.all || !args.devices.empty();
    while (true) {
        std::vector<PanelEntry> found;
        std::string error;
        if (!links.list(found, error)) {
            reporter.Error("", error);
            return kLinkFailed;
        }
        std::vector<PanelEntry> chosen;
        std::string message;
        const Selection selection = SelectPanels(found, args.devices, args.all, chosen, message);
        // Nothing to work with comes in two forms: a named panel that was not found, or no panel
        // listed and none named. An ambiguous or repeated choice is not missing, so waiting does
        // not apply and it is reported at once.
        const bool missing = selection == Selection::NoneFound || (selection == Selection::Chosen && chosen.empty());
        // Checked after each listing and before its result is used, so a stop request wins even if
        // the panel has just appeared.
        if (Stopping()) {
            reporter.Error("", std::string("interrupted by ") + StopName(stopSignal.load()) + " while waiting for panels");
            return kInterrupted;
        }
        // The bus has been listed once before the time is looked at, so even --wait=0 finds a
        // panel that is already there. When the time is up, control falls through to the messages
        // below.
        if (missing && args.waitSeconds && (!limited || Clock::now() < deadline)) {
            links.pause(200);
            continue;
        }
        switch (selection) {
        case Selection::Ambiguous:
            reporter.Error("", message);
            return kAmbiguous;
        case Selection::Repeated:
            reporter.Error("", message);
            return kUsage;
        case Selection::NoneFound:
            reporter.Error("", message);
            return kNoPanel;
        case Selection::Chosen:
            break;
        }
        if (chosen.empty() && named) {  // only reached after a wait that ran out
            reporter.Error("", "no panel appeared in time");
            return kNoPanel;
        }
        // Nothing was listed and nothing named: the one target has no port, and the general
        // factory is left to find a panel.
        if (chosen.empty()) {
            targets.push_back(Target{"", links.transports, {}});
            return kOk;
        }
        for (const PanelEntry& panel : chosen) {
            if (args.json)
                reporter.Panel(panel);
            // Each target gets a factory tied to its own panel, so workers do not compete for the
            // same one. A panel that did not open when listed is still kept: OpenAndIdentify tries
            // again and uses the problem text if that fails too.
            targets.push_back(Target{panel.port, links.transportsTo(panel), panel.opens ? "" : panel.problem});
        }
        return kOk;
    }
}

int Download(const LinkSetup& links, const Arguments& args, CReporter& reporter, const std::vector<Target>& targets)
{
    // Sized before any worker starts and not resized afterwards. Each worker writes to its own
    // element, so the results need no lock.
    std::vector<std::vector<ImageResult>> results(targets.size());
    if (targets.size() == 1) {
        DownloadAll(targets[0], args.images, links, reporter, args.trace, results[0]);
    } else {
        // One worker per panel, each with its own links and protocol tools.
        std::vector<std::jthread> workers;
        // A jthread joins when it is destroyed, so the end of this block waits for all workers and
        // the results are complete before they are read below. The workers share one reporter,
        // which therefore gets calls from several threads at once.
        for (std::size_t i = 0; i < targets.size(); ++i)
            workers.emplace_back([&, i] { DownloadAll(targets[i], args.images, links, reporter, args.trace, results[i]); });
    }
    std::vector<ImageResult> all;
    // An interruption outranks whatever the single images returned.
    int status = Stopping() ? kInterrupted : kOk;
    for (const auto& panel : results) {
        for (const ImageResult& r : panel) {
            all.push_back(r);
            // First means first in the order of targets, not in time. Panels ending with 0, 5 and
            // 2 give 5, even if the third failed before the second.
            if (status == kOk)
                status = r.status;
        }
    }
    reporter.Summary(all, static_cast<int>(targets.size()), status);
    return status;
}

// Parses what is left after the link options. Returns kOk, or an exit status
// (help and version print and return a negative number).
int ParseArguments(const std::vector<std::string>& argv, Arguments& args)
{
    // Entry 0 is the program's name. Arguments are taken from left to right and the first bad one
    // ends parsing, so "flash --help" complains about flash and prints no help.
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        std::string value;
        if (arg == "--help" || arg == "-h") {
            std::fputs(Help().c_str(), stdout);
            return -1;
        }
        if (arg == "--version") {
            std::printf("qmtools-cli %s\n", QMTOOLS_VERSION);
            return -1;
        }
        if (arg == "--trace") {
            args.trace = true;
        } else if (arg == "--json") {
            args.json = true;
        } else if (arg == "--all") {
            args.all = true;
        } else if (arg == "--wait") {
            args.waitSeconds = -1;
        } else if (arg.starts_with("--wait=")) {
            std::string error;
            // "--wait=" has 7 characters, so "--wait=30" hands over "30". An empty result means
            // the text was refused, and error says why.
            args.waitSeconds = ParseWaitSeconds(std::string_view(arg).substr(7), error);
            if (!args.waitSeconds)
                return Usage(error);
        } else if (const int d = OptionValue(argv, i, "--device", value); d != 0) {
            std::string error;
            // A positive d means a value was found, a negative one that it is missing. The
            // selector is empty in both kinds of failure, and d then picks the message.
            const auto selector = d > 0 ? ParseDeviceSelector(value, error) : std::nullopt;
            if (!selector)
                return Usage(d < 0 ? "--device needs a port path or serial number" : error);
            args.devices.push_back(*selector);
        } else if (!args.command) {
            // The first argument that is none of the options above has to be the command. Image
            // options are looked for only after it, so "--logo F download" is refused with --logo
            // as an unknown command, while --trace or --json may stand on either side.
            if (arg != "download" && arg != "info" && arg != "devices" && arg != "udev-rule")
                return Usage("unknown command \"" + arg + "\"");
            args.command = arg;
        } else {
            bool known = false;
            for (const char* image : kImages) {
                const int v = OptionValue(argv, i, std::string("--") + image, value);
                if (v == 0)
                    continue;
                // An option with an empty value is refused like one with no value at all.
                if (v < 0 || value.empty())
                    return Usage(std::string("--") + image + " needs a file");
                if (*args.command != "download")
                    return Usage(std::string("--") + image + " belongs to the download command");
                // Giving the same image twice keeps the last path.
                args.images[image] = value;
                known = true;
                break;
            }
            if (!known)
                return Usage("unknown argument \"" + arg + "\"");
        }
    }
    // The checks across arguments wait until the loop is over, because options may come in any
    // order.
    if (!args.command)
        return Usage("no command given");
    if (args.all && !args.devices.empty())
        return Usage("--all and --device exclude each other");
    if (*args.command == "info" && (args.all || args.devices.size() > 1))
        return Usage("info identifies one panel: give at most one --device");
    if (*args.command == "download" && args.images.empty())
        return Usage("download needs at least one of --logo, --kernel, --rootfs, --boot");
    return kOk;
}

}  // namespace
}  // namespace qmtools

int main(int argc, char** argv)
{
    using namespace qmtools;
    std::vector<std::string> argList = Utf8Arguments(argc, argv);
    LinkOptions options;
    std::string error;
    // The link options are taken out of the list first, and ParseArguments would reject any it
    // still saw.
    if (!TakeLinkOptions(argList, options, error))
        return Usage(error);
    Arguments args;
    // Help and version return a negative number, which becomes status 0; other values go out as
    // they are.
    if (const int rc = ParseArguments(argList, args); rc != kOk)
        return rc < 0 ? kOk : rc;

    // Needs only the id, so it is answered before signals, the reporter or any link are set up.
    if (*args.command == "udev-rule") {
        std::fputs(UdevRule(options.usbId).c_str(), stdout);
        return kOk;
    }
    // Decided from the arguments alone, since the reporter must exist before the panels are
    // listed. --all therefore counts as several even with one panel attached.
    const bool several = args.all || args.devices.size() > 1;
    std::unique_ptr<CReporter> reporter = args.json ? MakeJsonReporter(stdout)
                                                    : MakeTextReporter(stdout, StdoutIsTerminal(), !several);
    // In place before the first listing, so that a stop request during a long --wait is noticed by
    // ChoosePanels.
    CatchStopRequests(OnStopSignal);
    const LinkSetup links = ApplyLinkOptions(options);

    if (*args.command == "devices")
        return Devices(options, links, args, *reporter);
    // Comes before the choice of panels, so a mistyped path is reported at once and not after
    // waiting for a panel.
    if (*args.command == "download")
        if (const int rc = CheckImages(args.images, *reporter); rc != kOk)
            return rc;
    std::vector<Target> targets;
    if (const int rc = ChoosePanels(links, args, *reporter, targets); rc != kOk)
        return rc;
    if (args.trace) {
        // Each panel's frames go out under its own port.
        for (Target& target : targets) {
            // The old factory is copied into the new one before it is replaced; without that copy
            // the wrapper would call itself. The reporter is held by reference and outlives the
            // targets, which are declared after it.
            target.transports = [inner = target.transports, port = target.port, &reporter] {
                return MakeTracingTransport(inner(), [port, &reporter](const std::string& line) { reporter->Log(port, line); });
            };
        }
    }
    // ChoosePanels returns kOk only with at least one target in the list, so front() has an
    // element.
    if (*args.command == "info")
        return Info(targets.front(), *reporter);
    return Download(links, args, *reporter, targets);
}
