// zulctl: a command-line client of a running zul, speaking to it exactly as
// the panel's screen program does (FIFO messages in, data and reply files out).
#include "drvdesc.h"
#include "portstatus.h"
#include "zulclient.h"
#include "zulwatch.h"

#include <zul/portfiles.h>
#include <zul/results.h>
#include <zultools/options.h>

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace zulctl;

namespace {

// The defaults named here are written by hand: a change in Options or in the option table of
// ParseOptions has to be repeated in this text.
const char* const kUsage =
    "usage: zulctl [OPTIONS] COMMAND [ARGS]\n"
    "\n"
    "Talks to the zul serving one port, through the FIFOs and files in the port's\n"
    "data folder (for example V/com_1/ for serial port 1, V being zul's argument 4).\n"
    "\n"
    "Options:\n"
    "  -h, --help         this text;  -V, --version: the program's version\n"
    "  -d, --dir DIR      the port's data folder (default: $ZULCTL_DIR)\n"
    "      --lnk          send through the lnk FIFO instead of the gui FIFO\n"
    "  -n, --fileno N     request handle; names the reply file (default: for read, write\n"
    "                     and rmw a free one held by this run alone, else from the process id)\n"
    "  -f, --format F     show and take values as signed, unsigned, hex or float (default signed)\n"
    "  -t, --timeout MS   how long to wait for a one-shot answer (default 5000)\n"
    "      --pri CODE     priority code of the request: 0, 1, 3 or 10 (default 0)\n"
    "      --offset N     node offset to log on with (default: looked up in the map file)\n"
    "      --count N      watch: stop after N refreshes (default: until interrupted)\n"
    "      --interval MS  watch: refresh period (default 200)\n"
    "      --srw FILE     status: the SRW register file holding the watchdog counter\n"
    "      --segment N    status: zul's segment index (argument 2), locates the counter\n"
    "      --json         status: one JSON object with every counter (for monitoring)\n"
    "\n"
    "Commands:\n"
    "  logon REG          log a register on for continuous polling\n"
    "  logoff REG         log it off again (use the same --fileno)\n"
    "  read REG           one-shot read; prints the values\n"
    "  write REG V...     one-shot write, one value per element\n"
    "  rmw REG OP ARGS    read-change-write on the device:\n"
    "                       add STEP [MIN MAX] [wrap|bounce]   sub STEP [MIN MAX] [wrap|bounce]\n"
    "                       and MASK | or MASK | xor MASK | not | toggle BIT\n"
    "                       set BIT 0|1 | pulse BIT 0|1 TENTHS (pulse length in 100 ms)\n"
    "  watch REG...       log registers on and show value, status and age as they change\n"
    "  list               the organisation list: every register with value and status\n"
    "  status             time-out and com-error flags (and why), queued requests, node counts, watchdog,\n"
    "                     and the driver's counters (the file its description names)\n"
    "  reload IP          (gui) give the driver a new PLC IPv4 address and restart it\n"
    "\n"
    "Status codes: 0 not yet read, 1 done, 2 time-out, 3 device failure, 128-255 the driver's own\n"
    "(explained by its description, $ZUL_DRIVER_DESCRIPTIONS or the installed one).\n"
    "\n";

// Help text lines that explain the register names (ParseRegister).
const char* const kRegisterHelp =
    "Registers are named PLC:AREA:TYPE:ADDR[:WIDTH[:AREANO[:SUBNO]]]\n"
    "  PLC     station number 0-255\n"
    "  AREA    register area code of the driver (regid)\n"
    "  TYPE    bit (0x00), byte (0x11), word (0x22), dword (0x24), qword (0x28),\n"
    "          or a width code in hex: low nibble bytes per element (0 = bit),\n"
    "          high nibble bytes per address unit\n"
    "  ADDR    first address, in address units of the area\n"
    "  WIDTH   number of elements (default 1)\n"
    "  AREANO, SUBNO  further qualifiers of the address space (default 0)\n"
    "  Example: 1:5:word:100:2  two 16-bit words at address 100 of area 5, station 1\n"
    "S7 ports also take the S7 spellings, NAME[:WIDTH]: DB10.DBW4, DB1.DBX2.3, MB0, MW10,\n"
    "  MD4, M3.1, IB0/EB0, I0.3/E0.3, QW2/AW2, Q1.0/A1.0, C5/Z5, T2 (B byte, W word,\n"
    "  D double word, X or BYTE.BIT a bit). Example: DB10.DBW4:3  three words from DBW4\n";

// What the command line asks for, with the defaults that hold when an option is absent. For
// `offset`, `count` and `segment` a negative value means "not given", which leaves 0 usable as a
// real value.
struct Options {
    std::string dir;
    Client::Fifo fifo = Client::Fifo::gui;
    uint16_t fileno = 0;
    // Decides in TakeFileno whether the number must be exactly this one or is just where the
    // search starts.
    bool filenoGiven = false;
    ValueFormat format = ValueFormat::signedInt;
    int timeoutMs = 5000;
    uint8_t pri = 0;
    long offset = -1;
    long count = -1;
    int intervalMs = 200;
    std::string srw;
    long segment = -1;
    bool json = false;
    std::vector<std::string> args;
};

// Set by the signal handler and polled by RunWatch. The handler does nothing else, so the loop
// ends in the ordinary way and the Watch is destroyed, which logs its registers off.
std::atomic<bool> g_interrupted{false};
void OnSignal(int) { g_interrupted = true; }

// Ends the program with status 1 unless told otherwise; 2 marks an unknown option or a missing
// command, and PrintReply's 3 a request that was answered but not done. std::exit does not unwind
// the stack, so destructors of local objects do not run.
[[noreturn]] void Fail(const std::string& msg, int status = 1) {
    std::fprintf(stderr, "zulctl: %s\n", msg.c_str());
    std::exit(status);
}

// Base 0 lets the prefix choose: 0x1F is 31 and 010 is octal, 8. The whole text must be a number.
// errno is cleared first because strtol sets it on overflow but never resets it.
long Number(const std::string& s, const char* what) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 0);
    if (s.empty() || *end || errno) Fail(std::string("bad ") + what + " '" + s + "'");
    return v;
}

// Codes of the options without a short form.
enum LongOnly { kLnk = 256, kPri, kOffset, kCount, kInterval, kSrw, kSegment, kJson };

// Fills Options from the environment first and the command line second, so --dir wins over
// ZULCTL_DIR. What is left over becomes `args`, with the command at its front; main relies on
// there being at least one.
Options ParseOptions(int argc, char** argv) {
    Options o;
    if (const char* d = std::getenv("ZULCTL_DIR")) o.dir = d;
    // Where the search for a free request number starts: spread by process.
    o.fileno = static_cast<uint16_t>(FilenoLease::kFirst + getpid() % 20000);
    // Long-only options return codes from 256 up, which no short option's character can equal. The
    // zero entry at the end is what tells getopt_long where the table stops.
    static const option longopts[] = {
        {"help", no_argument, nullptr, 'h'},          {"version", no_argument, nullptr, 'V'},
        {"dir", required_argument, nullptr, 'd'},     {"lnk", no_argument, nullptr, kLnk},
        {"fileno", required_argument, nullptr, 'n'},  {"format", required_argument, nullptr, 'f'},
        {"timeout", required_argument, nullptr, 't'}, {"pri", required_argument, nullptr, kPri},
        {"offset", required_argument, nullptr, kOffset}, {"count", required_argument, nullptr, kCount},
        {"interval", required_argument, nullptr, kInterval}, {"srw", required_argument, nullptr, kSrw},
        {"segment", required_argument, nullptr, kSegment}, {"json", no_argument, nullptr, kJson},
        {nullptr, 0, nullptr, 0}};
    const zultools::ParsedOptions parsed = zultools::ParseOptions(argc, argv, "hVd:n:f:t:", longopts);
    if (!parsed.error.empty()) Fail(parsed.error + " (see --help)", 2);
    // Applied in the order given: a repeated option keeps its last value, and --help exits before
    // the later checks, so it works without a command or a folder.
    for (const auto& [code, value] : parsed.options) {
        switch (code) {
        case 'h': std::fputs(kUsage, stdout); std::fputs(kRegisterHelp, stdout); std::exit(0);
        case 'V': std::printf("zulctl %s\n", PANEL_VERSION); std::exit(0);
        case 'd': o.dir = value; break;
        case kLnk: o.fifo = Client::Fifo::lnk; break;
        case 'n': {
            long v = Number(value, "FILENO");
            // Tested before the cast to 16 bits, which would turn 65536 into 0.
            if (v < 0 || v > 0xFFFF) Fail("FILENO must be 0-65535");
            o.fileno = uint16_t(v);
            o.filenoGiven = true;
            break;
        }
        case 'f': {
            auto f = ParseValueFormat(value);
            if (!f) Fail("format must be signed, unsigned, hex or float");
            o.format = *f;
            break;
        }
        // Out-of-range times are clamped, not refused: 0 waits 1 ms, and the longest wait is an
        // hour.
        case 't': o.timeoutMs = int(std::clamp(Number(value, "timeout"), 1L, 3600000L)); break;
        // Clamped to what the field holds: 300 becomes 255, where a bare cast would make it 44.
        case kPri: o.pri = uint8_t(std::clamp(Number(value, "priority"), 0L, 255L)); break;
        case kOffset: o.offset = Number(value, "offset"); break;
        case kCount: o.count = Number(value, "count"); break;
        // The lower limit of 10 ms keeps the watch loop from polling without a pause.
        case kInterval: o.intervalMs = int(std::clamp(Number(value, "interval"), 10L, 60000L)); break;
        case kSrw: o.srw = value; break;
        case kSegment: o.segment = Number(value, "segment"); break;
        case kJson: o.json = true; break;
        }
    }
    o.args = parsed.operands;
    if (o.args.empty()) { std::fputs(kUsage, stderr); std::exit(2); }
    if (o.dir.empty()) Fail("no data folder: give --dir or set ZULCTL_DIR");
    return o;
}

// Turns a register's text into a request and puts the --pri code into its flags. The commands that
// name registers get them here, so the priority reaches log-ons and one-shot requests alike. A bad
// name ends the program.
RegRequest Register(const Options& o, const std::string& text) {
    std::string err;
    auto r = ParseRegister(text, err);
    if (!r) Fail(err);
    r->reqFlags |= uint32_t(o.pri) << ZUL_REQ_PRI_SHIFT;
    return *r;
}

// Joins at most `most` elements and marks the rest with dots, so that a wide register still fits
// on a line. PrintReply allows 64, the list 8, and a watch line the default 16.
std::string Join(const std::vector<std::string>& v, size_t most = 16) {
    std::string s;
    for (size_t i = 0; i < v.size() && i < most; ++i) s += (i ? " " : "") + v[i];
    if (v.size() > most) s += " ...";
    return s;
}

// The description of the port's driver, when zul published the driver's
// name and the description can be read: its results and counters file.
std::optional<zuldrv::DriverDesc> g_driver;

// Must run before anything prints a result code or the driver's counters: those functions read
// g_driver and treat an empty one as "no description".
void LoadPortDriver(const std::string& dataDir) { g_driver = PortDriver(dataDir); }

// Codes below kResDriverFirst are zul's and keep its names, whatever the description says. From
// there on the description's text for that exact code is used, and zul's name serves when there is
// no driver or no entry.
std::string ResultText(int r) {
    if (r < zul::kResDriverFirst) return zul::ResultName(r);
    if (g_driver) {
        const auto it = g_driver->results.find(r);
        if (it != g_driver->results.end()) return it->second;
    }
    return zul::ResultName(r);
}

// The driver's own counters file in the port folder, if its description names one.
void ShowDriverCounters(const std::string& dataDir) {
    if (!g_driver || g_driver->counters.empty()) return;
    std::ifstream in(dataDir + g_driver->counters);
    if (!in) return;
    std::printf("driver counters   (%s)\n", g_driver->name.c_str());
    for (std::string line; std::getline(in, line);) std::printf("  %s\n", line.c_str());
}

// Seconds and microseconds are subtracted apart and joined as milliseconds. With the clock at 100
// s 200000 us and a stamp of 98 s 900000 us this gives 2000 + 200 - 900 = 1300.
int64_t AgeMs(const zul::OrgNode& n) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return (int64_t(uint32_t(tv.tv_sec)) - int64_t(n.stampSec)) * 1000 + tv.tv_usec / 1000 - n.stampUsec / 1000;
}

// Prints the answer to a one-shot request and returns the exit status: 0 when done, 3 for any
// other result. Values are shown only for a read that succeeded, since otherwise there is nothing
// to decode.
int PrintReply(const Options& o, const Client& cl, const Reply& rep) {
    std::printf("result %d (%s)", rep.entry.result, ResultText(rep.entry.result).c_str());
    if (rep.entry.kind == zul::kCmdRead && rep.entry.result == zul::kResDone)
        std::printf(": %s", Join(DecodeValues(rep.values, zul::ElemBytes(rep.entry.request), o.format), 64).c_str());
    // A failure because zul has no driver at all is told as such.
    if (rep.entry.result == zul::kResNoDriver) {
        // The result code alone does not say why, so the com-error text is fetched and added if it
        // starts with "no driver".
        const Status s = cl.ReadStatus();
        if (s.comerrorText.rfind("no driver", 0) == 0) std::printf(": %s", s.comerrorText.c_str());
    }
    std::printf("\n");
    return rep.entry.result == zul::kResDone ? 0 : 3;
}

// Builds the change record for rmw from the operation's name and its arguments. The width starts
// as the element size, and the operands are encoded to that size so they line up with the
// register's data. A missing argument or an unknown word ends the program before anything is sent.
ChangeOp ParseChange(const Options& o, const RegRequest& r, const std::vector<std::string>& a) {
    if (a.empty()) Fail("rmw needs an operation (see --help)");
    const int n = zul::ElemBytes(r);
    const std::string& op = a[0];
    ChangeOp c;
    c.width = uint16_t(n);
    // Encodes one value in the chosen format and makes it exactly one element long.
    auto bytes = [&](const std::string& text) {
        std::string err;
        auto b = EncodeValues({text}, n, o.format, err);
        if (!b) Fail(err);
        b->resize(size_t(n));
        return *b;
    };
    // Counts the arguments after the operation, hence the + 1 for the name itself in a[0].
    auto need = [&](size_t count) { if (a.size() < count + 1) Fail("rmw " + op + ": missing argument"); };
    // 1 is signed, 2 unsigned, 3 floating and 4 floating in eight bytes. Hex has no type of its
    // own and counts as unsigned.
    const uint16_t type = o.format == ValueFormat::floating ? (n == 8 ? 4 : 3)
                          : o.format == ValueFormat::signedInt ? 1 : 2;
    if (op == "add" || op == "sub") {
        need(1);
        c.code = op == "add" ? 1 : 2;
        c.mode = type;
        c.operand = bytes(a[1]);
        size_t next = 2;
        // Limits are taken only as a pair. In `add 1 0 10 wrap` they are 0 and 10 and the flags
        // start at index 4; in `add 1 wrap` the flags start at index 2. A lone limit, as in `add 1
        // 5`, falls to the flag loop and is refused there.
        if (a.size() >= 4 && a[2] != "wrap" && a[2] != "bounce") {
            c.lower = bytes(a[2]);
            c.upper = bytes(a[3]);
            next = 4;
        } else {
            // No limits given: the type's own range.
            const bool isSigned = type == 1, isFloat = type >= 3;
            // For a signed two-byte element 1 << 15 is 32768, giving -32768 to 32767; unsigned
            // gives 0 to 65535. Eight bytes are handled apart because 1 << 64 is undefined for a
            // 64-bit number.
            std::string lo = isFloat ? "-1e30" : isSigned ? "-" + std::to_string(n >= 8 ? (1ULL << 63) : (1ULL << (n * 8 - 1))) : "0";
            std::string hi = isFloat ? "1e30"
                             : isSigned ? std::to_string((n >= 8 ? (1ULL << 63) : (1ULL << (n * 8 - 1))) - 1)
                             : std::to_string(n >= 8 ? ~0ULL : (1ULL << (n * 8)) - 1);
            c.lower = bytes(lo);
            c.upper = bytes(hi);
        }
        for (; next < a.size(); ++next) {
            // The flags share `mode` with the type number, so they are or-ed in: signed with wrap
            // is 0x8001.
            if (a[next] == "wrap") c.mode |= 0x8000;
            else if (a[next] == "bounce") c.mode |= 0x4000;
            else Fail("rmw: unexpected '" + a[next] + "'");
        }
    } else if (op == "and" || op == "or" || op == "xor") {
        need(1);
        c.code = op == "and" ? 3 : op == "or" ? 4 : 5;
        Options hex = o;
        hex.format = ValueFormat::unsignedInt;
        std::string err;
        // A mask is a pattern of bits, so it is encoded as unsigned whatever --format says: 0x8000
        // lies beyond the 32767 of a signed word.
        auto b = EncodeValues({a[1]}, n, ValueFormat::unsignedInt, err);
        if (!b) Fail(err);
        c.operand = *b;
    } else if (op == "not") {
        c.code = 6;
    } else if (op == "toggle") {
        need(1);
        c.code = 10;
        c.bit = uint16_t(Number(a[1], "bit"));
    } else if (op == "set" || op == "pulse") {
        need(op == "set" ? 2 : 3);
        c.code = op == "set" ? 11 : 12;
        c.cmdArg = 0x20;
        c.bit = uint16_t(Number(a[1], "bit"));
        // Here `mode` carries the bit's new value, not a number type.
        c.mode = uint16_t(Number(a[2], "value") & 1);
        // The record carries the length in 16 bits: a negative number must
        // not turn into a pulse of hours.
        const long tenths = op == "pulse" ? Number(a[3], "pulse length") : 0;
        if (tenths < 0 || tenths > 0xFFFF) Fail("pulse length must be 0-65535 (100 ms steps)");
        // Replaces the element size set at the start: for these two operations the field holds the
        // pulse length, which is 0 for `set`.
        c.width = uint16_t(tenths);
    } else {
        Fail("unknown rmw operation '" + op + "'");
    }
    return c;
}

// A request number held by this run alone: `n` itself when it was given on the
// command line, else the first free one from `n` on.
FilenoLease TakeFileno(const Options& o, uint16_t n) {
    std::string err;
    auto lease = FilenoLease::Take(o.dir, n, o.filenoGiven, err);
    if (!lease) Fail(err);
    // Moved out because the number is held for as long as the lease object lives; the caller now
    // decides how long that is.
    return std::move(*lease);
}

// One register's line, built afresh at each refresh so that the age keeps counting while the value
// stands still. A register without a node yet has no value or stamp to show, so it gets a
// placeholder.
std::string WatchLine(const Options& o, const WatchedValue& v) {
    const std::string name = FormatRegister(v.reg);
    if (!v.have) return name + "  (waiting for its node)";
    timeval tv{};
    gettimeofday(&tv, nullptr);
    const int64_t age = int64_t(uint32_t(tv.tv_sec)) * 1000 + tv.tv_usec / 1000 - int64_t(v.stampMs);
    char tail[96];
    // RunWatch cuts the line at "  age " to tell a real change from the passing of time, so that
    // wording must stay the same in both places.
    std::snprintf(tail, sizeof tail, "  status %d (%s)  age %lld ms", v.status, ResultText(v.status).c_str(),
                  static_cast<long long>(age));
    return name + "  = " + Join(DecodeValues(v.raw, zul::ElemBytes(v.reg), o.format)) + tail;
}

// Logs the registers on through a Watch, waits briefly for first values, then shows them round by
// round until the count is reached or a signal arrives. The Watch is a local object, and leaving
// this function is what logs the registers off.
int RunWatch(const Options& o, const std::vector<std::string>& regs) {
    if (regs.empty()) Fail("watch needs at least one register");
    zulctl::Watch w(o.dir, {o.fifo, o.fileno, {}});
    std::vector<size_t> shown;   // the Watch's index of each register named
    for (const auto& text : regs) shown.push_back(w.Add(Register(o, text)));
    w.Poll();
    // The first Poll has just tried to reach zul; stopping here gives the reason instead of lines
    // that never fill.
    if (!w.zulUp()) Fail(w.lastError());
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // A register logged on without its node offset gets its node from zul a
    // moment later, and a node not yet read its first value: give them that
    // moment before the first line.
    for (int i = 0; i < 100 && !g_interrupted; ++i) {
        // At most 100 tries 20 ms apart, so a register that never gets a value delays the first
        // line by about two seconds. Every register must have a node and a status other than
        // pending to end the wait early.
        bool all = true;
        for (size_t k = 0; k < w.size(); ++k) all = all && w.at(k).have && !zul::IsPending(w.at(k).status);
        if (all) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        w.Poll();
    }
    const bool tty = isatty(STDOUT_FILENO);
    std::vector<std::string> last(shown.size());
    for (long round = 0; !g_interrupted && (o.count < 0 || round < o.count); ++round) {
        if (round) w.Poll();
        // Moves the cursor up over the lines of the last round, one per register, so the block is
        // redrawn in place. The first round has nothing above it to overwrite.
        if (tty && round) std::printf("\033[%zuA", shown.size());
        for (size_t k = 0; k < shown.size(); ++k) {
            std::string line = WatchLine(o, w.at(shown[k]));
            if (tty) {
                // Clears the line first, or the end of a longer earlier line would remain visible.
                std::printf("\033[2K%s\n", line.c_str());
            } else {
                // Without a terminal, print a line only when the value or status changed.
                std::string key = line.substr(0, line.find("  age "));
                // The age is left out of the comparison, as it differs at nearly every round.
                // `last` starts empty, so each register is printed once at the beginning.
                if (key != last[k]) std::printf("%s\n", line.c_str());
                last[k] = key;
            }
        }
        // Output to a pipe or file is buffered in blocks; without this a reader would see the
        // changes late.
        std::fflush(stdout);
        // No pause after the final round: a count of 3 sleeps twice.
        if (o.count < 0 || round + 1 < o.count) std::this_thread::sleep_for(std::chrono::milliseconds(o.intervalMs));
    }
    return 0;   // the Watch logs every register off
}

// Prints one row per node, with its offset in the first column, the number that --offset takes. A
// value that cannot be read shows as "?" and does not stop the list.
int List(const Options& o, const Client& cl) {
    auto nodes = cl.ListNodes();
    std::printf("%-8s %-28s %-6s %-5s %-10s %s\n", "offset", "register", "status", "log", "age ms", "value");
    for (const auto& [at, n] : nodes) {
        auto v = cl.ReadValue(n);
        std::printf("%-8u %-28s %-6d %-5u %-10lld %s\n", at, FormatRegister(n.request).c_str(), n.nodeStatus,
                    n.logCount, static_cast<long long>(AgeMs(n)),
                    v ? Join(DecodeValues(*v, zul::ElemBytes(n.request), o.format), 8).c_str() : "?");
    }
    std::printf("%zu registers\n", nodes.size());
    return 0;
}

// The status as one JSON object, for monitoring (portstatus.h).
int ShowStatusJson(const Options& o, const Client& cl) {
    std::optional<WatchdogAt> watchdog;
    // Both options are needed to find the counter. With only one of them the object has no
    // watchdog key, whereas the text form of the status insists on --segment.
    if (!o.srw.empty() && o.segment >= 0) watchdog = WatchdogAt{o.srw, uint16_t(o.segment & 0xFFFF)};
    std::printf("%s\n", PortStatusJson(cl, g_driver, watchdog).dump(2).c_str());
    return 0;
}

// The status for a human reader, or through ShowStatusJson for a program. The com-error line adds
// the reason only when the flag is set and a text for it exists.
int ShowStatus(const Options& o, const Client& cl) {
    if (o.json) return ShowStatusJson(o, cl);
    Status s = cl.ReadStatus();
    std::printf("time-out flag     %s\n", s.timeout ? "SET" : "clear");
    if (s.comerror && !s.comerrorText.empty())
        std::printf("com-error flag    SET: %s\n", s.comerrorText.c_str());
    else
        std::printf("com-error flag    %s\n", s.comerror ? "SET" : "clear");
    std::printf("queued writes     %d (request files waiting)\n", s.queuedRequestFiles);
    std::printf("registers         %u (read %u, failed %u, not yet read %u)\n", s.nodeCount, s.ok, s.failed, s.unread);
    if (!o.srw.empty()) {
        if (o.segment < 0) Fail("--srw needs --segment");
        auto wd = ReadWatchdog(o.srw, zul::WatchdogWordAddr(uint16_t(o.segment & 0xFFFF)));
        if (wd) std::printf("watchdog counter  %u\n", *wd);
        else std::printf("watchdog counter  (cannot read %s)\n", o.srw.c_str());
    }
    ShowDriverCounters(cl.files().dataDir);
    return 0;
}

}  // namespace

// Checks the folder before the client is made from it, and loads the driver's description before a
// command can print a result. Then it runs the one command named first among the operands, whose
// return value becomes the exit status.
int main(int argc, char** argv) {
    Options o = ParseOptions(argc, argv);
    if (const std::string problem = PortFolderProblem(o.dir); !problem.empty()) Fail(problem);
    Client cl(o.dir, o.fifo);
    LoadPortDriver(cl.files().dataDir);
    const std::string& cmd = o.args[0];
    std::vector<std::string> rest(o.args.begin() + 1, o.args.end());
    const auto wait = std::chrono::milliseconds(o.timeoutMs);
    std::string err;
    // Called only by the commands that take a single register, so list and status do not ask for
    // one.
    auto oneReg = [&]() {
        if (rest.empty()) Fail(cmd + " needs a register (see --help)");
        return Register(o, rest[0]);
    };
    // Declared outside the block below so that the number stays held until main returns, after the
    // reply has been read and printed.
    std::optional<FilenoLease> lease;
    // A one-shot answer comes in the reply file named by the number: it must
    // be this run's alone. Log-ons need none (every log-on holds its register
    // once under its number, and its log-off gives that hold back).
    if (cmd == "read" || cmd == "write" || cmd == "rmw") {
        lease = TakeFileno(o, o.fileno);
        // The lease may have settled on a later number than the one asked for; the request must
        // carry the number actually held.
        o.fileno = lease->number();
    }
    if (cmd == "logon" || cmd == "logoff") {
        RegRequest r = oneReg();
        // Without --offset the node is looked up through the client; 0 given on the command line
        // counts as an offset.
        uint32_t offset = o.offset >= 0 ? uint32_t(o.offset) : cl.FindNodeOffset(r);
        bool ok = cmd == "logon" ? cl.LogOn(r, o.fileno, offset, err) : cl.LogOff(r, o.fileno, offset, err);
        if (!ok) Fail(err);
        // Shows the number used, because the default comes from the process id and differs from
        // run to run: the matching logoff needs it as --fileno.
        std::printf("%s %s FILENO=%u OFFSET=%u\n", cmd.c_str(), FormatRegister(r).c_str(), o.fileno, offset);
        return 0;
    }
    if (cmd == "read") {
        auto rep = cl.Read(oneReg(), o.fileno, wait, err);
        if (!rep) Fail(err);
        return PrintReply(o, cl, *rep);
    }
    if (cmd == "write") {
        RegRequest r = oneReg();
        std::vector<std::string> texts(rest.begin() + 1, rest.end());
        auto values = EncodeValues(texts, zul::ElemBytes(r), o.format, err);
        if (!values) Fail(err);
        // The values must fill the register exactly: two word values make 4 bytes and are refused
        // for a register of three words.
        if (values->size() != size_t(zul::GetRegBuffLen(r)))
            Fail("write " + FormatRegister(r) + " needs " + std::to_string(zul::GetRegBuffLen(r)) + " bytes of values, got " +
                 std::to_string(values->size()));
        auto rep = cl.Write(r, o.fileno, *values, wait, err);
        if (!rep) Fail(err);
        return PrintReply(o, cl, *rep);
    }
    if (cmd == "rmw") {
        RegRequest r = oneReg();
        // rest[0] is the register, so the operation and its arguments start one further on.
        ChangeOp op = ParseChange(o, r, {rest.begin() + 1, rest.end()});
        auto rep = cl.ReadChangeWrite(r, o.fileno, op, wait, err);
        if (!rep) Fail(err);
        return PrintReply(o, cl, *rep);
    }
    if (cmd == "watch") return RunWatch(o, rest);
    if (cmd == "list") return List(o, cl);
    if (cmd == "status") return ShowStatus(o, cl);
    if (cmd == "reload") {
        if (rest.size() != 1) Fail("reload needs an IPv4 address");
        unsigned a, b, c, d;
        char extra;
        if (std::sscanf(rest[0].c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) != 4 || a > 255 || b > 255 || c > 255 || d > 255)
            Fail("bad IPv4 address '" + rest[0] + "'");
        if (!cl.SendReload(a | b << 8 | c << 16 | d << 24, err)) Fail(err);
        return 0;
    }
    Fail("unknown command '" + cmd + "' (see --help)");
}
