// Client side of a running zul: what the panel's screen program does, as a
// library. Requests go into the gui or lnk FIFO as raw messages; values come
// from the data file (through a node's value slot) and one-shot answers from
// reply files. Every shared file is read under a whole-file read lock, as
// zul's own writers take whole-file write locks.
#pragma once

#include <zul/fifomsg.h>
#include <zul/records.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zulctl {

using zul::OrgNode;
using ::RegRequest;
using zul::RtEntry;

// ---- register names ------------------------------------------------------------
//
// A register is written PLC:AREA:TYPE:ADDR[:WIDTH[:AREANO[:SUBNO]]], e.g.
// "1:5:word:100:2" = station 1, register area 5, 16-bit words, address 100,
// two elements. TYPE is bit, byte, word, dword, qword or a width code in hex
// (0x22: low nibble bytes per element, high nibble bytes per address unit).
std::optional<RegRequest> ParseRegister(const std::string& text, std::string& error);
std::string FormatRegister(const RegRequest& r);

// ---- values ------------------------------------------------------------------------
enum class ValueFormat { signedInt, unsignedInt, hex, floating };
std::optional<ValueFormat> ParseValueFormat(const std::string& name);
// One element of a register value, decoded by format once: integers exact,
// floats as the double they are (a 4-byte float widened).
struct TypedValue {
    ValueFormat format = ValueFormat::signedInt;
    int bytes = 0;          // bytes the element took (floating: 4 or 8)
    uint64_t bits = 0;      // integer formats: the element's bits, zero-extended (up to 8 bytes)
    int64_t signedValue = 0;   // signedInt: the value, sign-extended
    double number = 0;      // the value as a number (floating: the value itself)
    std::string wideHex;    // an element of more than 8 bytes: "0x" and its bytes, most significant first
};
std::vector<TypedValue> DecodeTyped(const std::vector<uint8_t>& bytes, int elemBytes, ValueFormat f);
// The bytes one element takes (floating: 2-byte words pair up into one float).
int TypedStep(int elemBytes, ValueFormat f);
// The element at `p` (TypedStep bytes there).
TypedValue DecodeOneTyped(const uint8_t* p, int elemBytes, ValueFormat f);
// DecodeTyped without the list: `take(TypedValue&&)` for each element in order.
template <class Take>
void ForEachTyped(const std::vector<uint8_t>& bytes, int elemBytes, ValueFormat f, Take take) {
    const size_t step = size_t(TypedStep(elemBytes, f));
    for (size_t at = 0; at + step <= bytes.size(); at += step) take(DecodeOneTyped(bytes.data() + at, elemBytes, f));
}
// The text DecodeValues gives for the element.
std::string FormatValue(const TypedValue& v);
// One text per element (float: 4- and 8-byte elements as they are, 2-byte
// elements in pairs, low word first).
std::vector<std::string> DecodeValues(const std::vector<uint8_t>& bytes, int elemBytes, ValueFormat f);
// Element bytes of one value per text; nullopt with `error` on bad input.
std::optional<std::vector<uint8_t>> EncodeValues(const std::vector<std::string>& texts, int elemBytes,
                                                 ValueFormat f, std::string& error);

// ---- the port's files ------------------------------------------------------------
struct PortFiles {
    explicit PortFiles(std::string dataDir);
    std::string dataDir;  // ends with '/'
    std::string org, data, index, timeout, comerror, guiFifo, lnkFifo;
    std::string Reply(uint16_t fileno) const;
    std::string RequestFile(uint16_t fileno) const;
    std::string Map(const RegRequest& r) const;
};

// Answer of a one-shot request.
struct Reply {
    RtEntry entry{};
    std::vector<uint8_t> values;  // read values (kind 3) or the 2 result bytes (kind 6)
    uint64_t fileBytes = 0;       // length of the reply file it was read from
    bool woken = false;           // taken when the folder's event woke the wait (false: found by looking)
};

// The FIFO message of a request (kCmdLogOn, kCmdRead ...) under `fileno`.
zul::FifoRequest RequestMessage(const RegRequest& r, uint8_t cmd, uint16_t fileno, uint32_t offset = 0,
                                uint8_t arg = 0);

// True when `entry` answers the request `sent`: the same FILENO, request and
// kind (3 read, 7 write, cmdArg << 8 | 6 read-change-write).
bool Answers(const RtEntry& entry, const zul::FifoRequest& sent);

// A request number (FILENO) that this object holds exclusively among all
// clients using this library on the port: the number names the reply and
// request files, so two clients sharing one would take each other's answers.
// The hold is a lock on byte FILENO of the lock file "filenos" in the port's
// folder (an open-file-description lock, so threads and processes alike
// exclude each other); it ends with the object or the process. Programs that
// pick their numbers otherwise are not covered.
class FilenoLease {
public:
    // Numbers a lease is taken from.
    static constexpr uint16_t kFirst = 1000;
    static constexpr uint16_t kLast = 65535;

    // The first free number from `preferred` on (wrapping within kFirst..kLast);
    // with `exact` only `preferred` itself. nullopt with `error` when none is
    // free or the lock file cannot be used.
    static std::optional<FilenoLease> Take(const std::string& dataDir, uint16_t preferred, bool exact,
                                           std::string& error);
    FilenoLease(FilenoLease&& other) noexcept;
    FilenoLease& operator=(FilenoLease&& other) noexcept;
    FilenoLease(const FilenoLease&) = delete;
    FilenoLease& operator=(const FilenoLease&) = delete;
    ~FilenoLease();

    uint16_t number() const { return number_; }

private:
    FilenoLease(int fd, uint16_t number) : fd_(fd), number_(number) {}
    int fd_ = -1;
    uint16_t number_ = 0;
};

// Operand record of a read-change-write (kind 6).
struct ChangeOp {
    uint16_t code = 0;        // 1 add, 2 sub, 3 and, 4 or, 5 xor, 6 not, 10 toggle, 11 set, 12 pulse
    uint16_t bit = 0;         // toggle / set / pulse bit
    uint16_t mode = 0;        // value type (1 signed, 2 unsigned, 3 float, 4 double), 0x4000 bounce, 0x8000 wrap
    uint16_t width = 0;       // operand width n; pulse length in 100 ms for a pulse
    std::vector<uint8_t> operand, lower, upper;  // n bytes each (may be empty)
    uint8_t cmdArg = 0x80;    // 0x80 read-change-write, 0x20 set / pulse
};
// The data of a command-6 message: L, 2 unused bytes, the L-byte record.
std::vector<uint8_t> EncodeChangeData(const ChangeOp& op);

struct Status {
    bool timeout = false, comerror = false;
    std::string comerrorText;   // what zul wrote into the flag (why there is no driver), first line
    int queuedRequestFiles = 0;
    uint32_t nodeCount = 0;
    uint32_t unread = 0, ok = 0, failed = 0;
};

// Why `dir` cannot be used as the port folder of a running zul, or empty:
// the folder or its FIFOs are missing ("not a port folder of zul"), or this
// user may not enter it (then which group to join). Tools say it at once
// instead of timing out.
std::string PortFolderProblem(const std::string& dir);

class Client {
public:
    enum class Fifo { gui, lnk };
    // How a one-shot waits for its reply: woken by the port folder's change
    // events (replywatch.h), looking every 20 ms besides; or looking every
    // millisecond. Woken falls back to looking every millisecond when the
    // process gets no inotify instance or the folder no watch.
    enum class ReplyWait { woken, polled };
    Client(std::string dataDir, Fifo fifo = Fifo::gui, ReplyWait replyWait = ReplyWait::woken);

    const PortFiles& files() const { return files_; }

    // Writes one message in one write; false with `error` when no zul reads the FIFO.
    bool Send(const zul::FifoRequest& header, const std::vector<uint8_t>& data, std::string& error);
    bool SendReload(uint32_t ip, std::string& error);

    bool LogOn(const RegRequest& r, uint16_t fileno, uint32_t offset, std::string& error);
    bool LogOff(const RegRequest& r, uint16_t fileno, uint32_t offset, std::string& error);

    // One-shot requests: remove the old reply, send, wait for the reply that
    // answers this request (a reply to another request under the same FILENO
    // is not taken), and remove the reply file once it has been read.
    std::optional<Reply> Read(const RegRequest& r, uint16_t fileno, std::chrono::milliseconds wait, std::string& error);
    std::optional<Reply> Write(const RegRequest& r, uint16_t fileno, const std::vector<uint8_t>& values,
                               std::chrono::milliseconds wait, std::string& error);
    std::optional<Reply> ReadChangeWrite(const RegRequest& r, uint16_t fileno, const ChangeOp& op,
                                         std::chrono::milliseconds wait, std::string& error);
    // The reply file of `fileno` once complete; with `sent`, only a reply that
    // answers it (Answers).
    std::optional<Reply> WaitReply(uint16_t fileno, std::chrono::milliseconds wait,
                                   const zul::FifoRequest* sent = nullptr) const;

    // Node offset of the register from its group's map file; 0 when not there.
    uint32_t FindNodeOffset(const RegRequest& r) const;
    std::optional<OrgNode> ReadNode(uint32_t offset) const;
    std::optional<std::vector<uint8_t>> ReadValue(const OrgNode& node) const;
    // Every node in list order (a damaged chain ends the walk).
    std::vector<std::pair<uint32_t, OrgNode>> ListNodes() const;
    Status ReadStatus() const;

private:
    std::optional<Reply> OneShot(const zul::FifoRequest& h, const std::vector<uint8_t>& data,
                                 std::chrono::milliseconds wait, std::string& error);
    PortFiles files_;
    Fifo fifo_;
    ReplyWait replyWait_;
};

// Reads `len` bytes at `pos` under a shared whole-file lock; false when the
// file is missing or shorter.
bool ReadLocked(const std::string& path, uint64_t pos, void* buf, size_t len);
// The watchdog counter of a SRW register file at word address `wordAddr`.
std::optional<uint32_t> ReadWatchdog(const std::string& srwFile, uint32_t wordAddr);

}  // namespace zulctl
