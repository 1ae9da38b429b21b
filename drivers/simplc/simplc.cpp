/*
 * simplc: a simulated PLC behind the zul plug-in interface (zul/plcdrv.h),
 * for tests and the demo. Build output: libsimplc.so; zul finds it when it is
 * copied or linked to <driver folder>/Serial/drv_<port>.so (or the other
 * sub-folders, see plcdrv.h).
 *
 * Register areas (RegRequest.regid). Word areas are byte arrays addressed in
 * the request's address units (high nibble of widthCode, 0 counting as 1):
 * widthCode 0x22 addresses 16-bit words, 0x12 bytes, 0x24 32-bit values at
 * word addresses. Values are kept in host order, exactly as written. Bit
 * areas hold one byte (0 or 1) per bit; widthCode 0.
 *
 *   regid  area                      size            access
 *   1      M   bits                  65536 bits      read/write (stores 0/1)
 *   2      D   data words            65536 words     read/write
 *   3      L   live words            8 words         read only
 *                word 0: counter, +1 every 100 ms since the library was loaded
 *                word 1: ramp 0, 10, ... 1000, then 0 again, one step per 100 ms
 *                word 2: RdOne/WrOne commands answered so far (16 bits)
 *                word 3/4: low/high 16 bits of the PLC address (ComInfo
 *                          offset 16) the current instance was created with
 *                words 5-7: 0
 *   4      B   live bits             8 bits          read only
 *                bit 0 blinks (toggles every 500 ms), bit 1 is 1, the rest 0
 *
 * The areas belong to the library, not to an instance: values survive a
 * reload (Destroy + Init). A range outside an area, a write to a read-only
 * area and an unknown regid answer 3 (device failure).
 *
 * "Loop" (slave mode): counts the call, then writes the number of Loop calls
 * so far (16 bits, wrapping) to the panel's LW 100 through LocalOperWrite and
 * returns 0 (3 if the callback failed). Nothing else.
 *
 * Fault control from outside the process: the environment variable
 * SIMPLC_CONTROL names a control file that is read before every command. It
 * holds words separated by blanks or new lines; no file or no words means
 * normal operation.
 *
 *   timeout      RdOne, WrOne and Loop answer 2 (time-out), touching nothing
 *   fail         they answer 3 (device failure)
 *   code=N       they answer N
 *   slow=MS      every command sleeps MS milliseconds before it answers
 *   seq=R1,R2..  the 1st, 2nd, ... RdOne/WrOne after the file's content last
 *                changed answer R1, R2, ... (0 = answer normally); after the
 *                list the other words apply. Add or change a word "#tag" to
 *                restart the same sequence.
 *   noinit       "Init" leaves the instance handle null
 *
 * Counters: when SIMPLC_STATS names a file, the library rewrites it after
 * every command (write to "<file>.tmp", then rename) with one line:
 *   sends=N reads=N writes=N loops=N inits=N destroys=N overlaps=N addr=N
 * sends counts every RdOne and WrOne (failed ones too); overlaps counts
 * commands that started while another was still running (the host must
 * serialise its commands, so this stays 0); addr is the PLC address the
 * latest instance was created with. Counters are process-wide and never reset.
 * Any other command name answers 3 and only rewrites the stats file.
 */
#include <zul/plcdrv.h>

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kBitCount = 65536;
constexpr std::size_t kWordBytes = 65536 * 2;

// The simulated registers; plain memory on purpose, so that overlapping
// commands would be seen by ThreadSanitizer.
struct Registers {
    std::array<uint8_t, kBitCount> m{};
    std::array<uint8_t, kWordBytes> d{};
};
Registers& Regs() {
    static Registers regs;
    return regs;
}

const auto kLoadTime = std::chrono::steady_clock::now();

struct Counters {
    std::atomic<unsigned long> sends{0}, reads{0}, writes{0}, loops{0}, inits{0}, destroys{0}, overlaps{0};
    std::atomic<uint32_t> addr{0};
    std::atomic<int> inFlight{0};
};
Counters& Count() {
    static Counters c;
    return c;
}

// One instance per Init; what "Init" stores in the host's handle.
struct Instance {
    uint32_t plcAddress = 0;   // ComInfo offset 16 at Init
    uint32_t answered = 0;     // RdOne/WrOne answered by this instance
};

// ---- control file -----------------------------------------------------------

struct Control {
    int fixedResult = 0;           // 0: answer normally
    long slowMs = 0;
    bool noInit = false;
    std::vector<int> seq;
};

struct SeqState {
    std::string content;
    long long mtimeNs = -1;
    std::size_t next = 0;
};
SeqState& Seq() {
    static SeqState s;
    return s;
}

std::string ReadFileText(const char* path, long long& mtimeNs) {
    mtimeNs = -1;
    struct stat st;
    if (::stat(path, &st) == 0) mtimeNs = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path, "r"), &std::fclose);
    if (!f) return {};
    std::array<char, 1024> buf{};
    const std::size_t n = std::fread(buf.data(), 1, buf.size() - 1, f.get());
    return std::string(buf.data(), n);
}

long ToLong(const std::string& s) { return std::strtol(s.c_str(), nullptr, 10); }

Control ParseControl(const std::string& text) {
    Control c;
    std::istringstream words(text);
    for (std::string w; words >> w;) {
        if (w == "timeout") c.fixedResult = PLCDRV_TIMEOUT;
        else if (w == "fail") c.fixedResult = PLCDRV_DEVFAIL;
        else if (w == "noinit") c.noInit = true;
        else if (w.rfind("code=", 0) == 0) c.fixedResult = int(ToLong(w.substr(5)));
        else if (w.rfind("slow=", 0) == 0) c.slowMs = ToLong(w.substr(5));
        else if (w.rfind("seq=", 0) == 0) {
            std::istringstream items(w.substr(4));
            for (std::string item; std::getline(items, item, ',');) c.seq.push_back(int(ToLong(item)));
        }
    }
    return c;
}

// Reads the control file; a change of content or time restarts the sequence.
Control LoadControl() {
    const char* path = std::getenv("SIMPLC_CONTROL");
    if (!path || !*path) return {};
    long long mtime = 0;
    std::string text = ReadFileText(path, mtime);
    SeqState& s = Seq();
    if (text != s.content || mtime != s.mtimeNs) {
        s.content = text;
        s.mtimeNs = mtime;
        s.next = 0;
    }
    return ParseControl(text);
}

// The result a fault asks for, or 0. Register commands take the next item of
// the sequence first.
int FaultResult(const Control& c, bool registerCommand) {
    if (registerCommand && Seq().next < c.seq.size()) return c.seq[Seq().next++];
    return c.fixedResult;
}

void WriteStats() {
    const char* path = std::getenv("SIMPLC_STATS");
    if (!path || !*path) return;
    const std::string tmp = std::string(path) + ".tmp";
    {
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(tmp.c_str(), "w"), &std::fclose);
        if (!f) return;
        Counters& c = Count();
        std::fprintf(f.get(), "sends=%lu reads=%lu writes=%lu loops=%lu inits=%lu destroys=%lu overlaps=%lu addr=%u\n",
                     c.sends.load(), c.reads.load(), c.writes.load(), c.loops.load(), c.inits.load(),
                     c.destroys.load(), c.overlaps.load(), unsigned(c.addr.load()));
    }
    std::rename(tmp.c_str(), path);
}

// Counts a command in flight and notices overlapping ones; writes the
// counters when the command ends.
class CommandScope {
public:
    CommandScope() {
        if (Count().inFlight.fetch_add(1) != 0) ++Count().overlaps;
    }
    ~CommandScope() {
        --Count().inFlight;
        WriteStats();
    }
    CommandScope(const CommandScope&) = delete;
    CommandScope& operator=(const CommandScope&) = delete;
};

// ---- register access ---------------------------------------------------------------

uint32_t UnitBytes(const RegRequest& r) { return (r.widthCode >> 4) ? (r.widthCode >> 4) : 1; }

std::array<uint8_t, 16> LiveWords(const Instance* inst) {
    using namespace std::chrono;
    const auto ticks = duration_cast<milliseconds>(steady_clock::now() - kLoadTime).count() / 100;
    const uint16_t words[8] = {
        uint16_t(ticks),
        uint16_t((ticks % 101) * 10),
        uint16_t(inst ? inst->answered : 0),
        uint16_t(Count().addr.load() & 0xFFFF),
        uint16_t(Count().addr.load() >> 16),
        0, 0, 0};
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), words, sizeof words);
    return bytes;
}

std::array<uint8_t, 8> LiveBits() {
    using namespace std::chrono;
    const auto halfSeconds = duration_cast<milliseconds>(steady_clock::now() - kLoadTime).count() / 500;
    return {uint8_t(halfSeconds & 1), 1, 0, 0, 0, 0, 0, 0};
}

// Byte range [first, first + len) inside an area of `size` bytes?
bool Inside(uint64_t first, uint64_t len, std::size_t size) { return first <= size && len <= size - first; }

int32_t Transfer(Instance* inst, const DrvRwArgs& a, bool write) {
    const RegRequest& r = *a.req;
    if (a.byteCount < 0 || (a.byteCount > 0 && !a.buf)) return PLCDRV_DEVFAIL;
    const uint64_t len = uint64_t(a.byteCount);
    const bool bits = (r.widthCode & 0x0F) == 0;
    const uint64_t first = bits ? r.addr : uint64_t(r.addr) * UnitBytes(r);
    switch (r.regid) {
    case 1:
    case 2: {
        if (bits != (r.regid == 1)) return PLCDRV_DEVFAIL;
        uint8_t* area = r.regid == 1 ? Regs().m.data() : Regs().d.data();
        const std::size_t size = r.regid == 1 ? Regs().m.size() : Regs().d.size();
        if (!Inside(first, len, size)) return PLCDRV_DEVFAIL;
        if (!write)
            std::memcpy(a.buf, area + first, len);
        else if (bits)
            for (uint64_t i = 0; i < len; ++i) area[first + i] = a.buf[i] ? 1 : 0;
        else
            std::memcpy(area + first, a.buf, len);
        return PLCDRV_OK;
    }
    case 3:
    case 4: {
        if (write || bits != (r.regid == 4)) return PLCDRV_DEVFAIL;
        if (r.regid == 3) {
            const auto live = LiveWords(inst);
            if (!Inside(first, len, live.size())) return PLCDRV_DEVFAIL;
            std::memcpy(a.buf, live.data() + first, len);
        } else {
            const auto live = LiveBits();
            if (!Inside(first, len, live.size())) return PLCDRV_DEVFAIL;
            std::memcpy(a.buf, live.data() + first, len);
        }
        return PLCDRV_OK;
    }
    default:
        return PLCDRV_DEVFAIL;
    }
}

// ---- commands ------------------------------------------------------------------------

int32_t CmdInit(void* arg, void** argv) {
    const Control c = LoadControl();
    if (!arg) return PLCDRV_DEVFAIL;
    ++Count().inits;
    if (c.noInit) return PLCDRV_DEVFAIL;
    auto inst = std::make_unique<Instance>();
    if (argv && argv[0]) {
        const ComInfo* ci = static_cast<const ComInfo*>(argv[0]);
        inst->plcAddress = ci->baudRate;
        Count().addr = ci->baudRate;
    }
    *static_cast<ZulThiz*>(arg) = inst.release();
    return PLCDRV_OK;
}

int32_t CmdDestroy(void* arg) {
    if (!arg) return PLCDRV_DEVFAIL;
    ZulThiz* handle = static_cast<ZulThiz*>(arg);
    std::unique_ptr<Instance> inst(static_cast<Instance*>(*handle));
    *handle = nullptr;
    ++Count().destroys;
    return PLCDRV_OK;
}

int32_t CmdReadWrite(void* thiz, void** argv, bool write) {
    ++Count().sends;
    ++(write ? Count().writes : Count().reads);
    const Control c = LoadControl();
    if (c.slowMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.slowMs));
    if (const int fault = FaultResult(c, true)) return fault;
    if (!argv || !argv[0]) return PLCDRV_DEVFAIL;
    Instance* inst = static_cast<Instance*>(thiz);
    const int32_t r = Transfer(inst, *static_cast<const DrvRwArgs*>(argv[0]), write);
    if (inst) ++inst->answered;
    return r;
}

int32_t CmdLoop(void** argv) {
    ++Count().loops;
    const Control c = LoadControl();
    if (c.slowMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.slowMs));
    if (const int fault = FaultResult(c, false)) return fault;
    const UserOper* ops = argv ? static_cast<const UserOper*>(argv[1]) : nullptr;
    if (!ops || !ops->LocalOperWrite) return PLCDRV_DEVFAIL;
    uint16_t loops = uint16_t(Count().loops.load());
    return ops->LocalOperWrite("LW", 100, 1, &loops, 0) == ZUL_LOCAL_DONE ? PLCDRV_OK : PLCDRV_DEVFAIL;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t PlcDrvCmd(const char* cmd, void* arg, void** argv) {
    if (!cmd) return PLCDRV_DEVFAIL;
    CommandScope scope;
    if (std::strcmp(cmd, "Init") == 0) return CmdInit(arg, argv);
    if (std::strcmp(cmd, "Destroy") == 0) return CmdDestroy(arg);
    if (std::strcmp(cmd, "RdOne") == 0) return CmdReadWrite(arg, argv, false);
    if (std::strcmp(cmd, "WrOne") == 0) return CmdReadWrite(arg, argv, true);
    if (std::strcmp(cmd, "Loop") == 0) return CmdLoop(argv);
    return PLCDRV_DEVFAIL;
}
