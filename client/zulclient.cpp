/*
 * Turns register names and values from text into the bytes of a request and back, passes requests
 * to a running zul through a FIFO, and fetches the results from files in the port's folder. A
 * one-shot request goes from OneShot through Send into the FIFO, and its answer comes back through
 * WaitReply, which looks until a complete, matching reply file is there. Logged-on registers take
 * another path: the map file gives a node's offset, the node gives the place of its value, and the
 * data file holds the bytes. FilenoLease keeps request numbers apart between clients, because the
 * number names the reply file that OneShot deletes and waits for.
 */
#include "zulclient.h"

#include "fd.h"
#include "replywatch.h"
#include "s7address.h"

#include <zul/filelock.h>
#include <zul/portfiles.h>
#include <zul/results.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace zulctl {

using zul::FileCloser;
using File = std::unique_ptr<std::FILE, FileCloser>;

// ---- register names ------------------------------------------------------------

namespace {

struct TypeName { const char* name; uint8_t code; };
constexpr TypeName kTypes[] = {{"bit", 0x00}, {"byte", 0x11}, {"word", 0x22}, {"dword", 0x24}, {"qword", 0x28}};

// Keeps empty fields, so "1::word:5" yields an empty second part that ParseUnsigned later refuses.
// The result has at least one part even for empty text, which is why callers may use parts[0]
// unchecked.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) { out.push_back(cur); cur.clear(); }
        else cur += c;
    }
    out.push_back(cur);
    return out;
}

// Takes decimal or 0x hex and accepts the text only if all of it is digits: from_chars reads no
// sign for an unsigned type, skips no blanks, and p != e catches a tail such as "12a". A bare "0x"
// is too short for the hex branch and fails at the x. `out` is left alone on failure, so a default
// set by the caller survives.
template <class T>
bool ParseUnsigned(const std::string& s, T max, T& out) {
    if (s.empty()) return false;
    int base = 10;
    const char* b = s.data();
    const char* e = s.data() + s.size();
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) { base = 16; b += 2; }
    unsigned long long v = 0;
    auto [p, ec] = std::from_chars(b, e, v, base);
    if (ec != std::errc() || p != e || v > max) return false;
    out = static_cast<T>(v);
    return true;
}

}  // namespace

// "1:5:word:100:2" has five parts and becomes plcno 1, regid 5, widthCode 0x22, addr 100, width 2.
// Text with one or two parts is tried as an S7 address first; if that does not parse, it drops
// through to the part count below and gets the general error message.
std::optional<RegRequest> ParseRegister(const std::string& text, std::string& error) {
    auto parts = Split(text, ':');
    // An S7 spelling, NAME[:WIDTH] (station 0: one PLC per S7 connection).
    if (parts.size() <= 2) {
        if (const auto s7 = zuls7::ParseS7Address(parts[0])) {
            RegRequest r{};
            r.regid = s7->regid;
            r.areaNo = s7->areaNo;
            r.addr = s7->addr;
            r.widthCode = s7->widthCode;
            r.width = 1;
            if (parts.size() == 2 && (!ParseUnsigned<uint16_t>(parts[1], 0xFFFF, r.width) || r.width == 0)) {
                error = "register '" + text + "': bad width";
                return std::nullopt;
            }
            return r;
        }
    }
    if (parts.size() < 4 || parts.size() > 7) {
        error = "register '" + text + "': expected PLC:AREA:TYPE:ADDR[:WIDTH[:AREANO[:SUBNO]]]";
        return std::nullopt;
    }
    RegRequest r{};
    bool typeOk = false;
    for (const auto& t : kTypes)
        if (parts[2] == t.name) { r.widthCode = t.code; typeOk = true; }
    // A type given as a number must be hex with its 0x prefix; "34" is refused although 0x22 is
    // accepted.
    if (!typeOk && parts[2].size() > 2 && parts[2][0] == '0' && (parts[2][1] == 'x' || parts[2][1] == 'X'))
        typeOk = ParseUnsigned<uint8_t>(parts[2], 0xFF, r.widthCode);
    uint16_t width = 1;
    // The short-circuit chain stops at the first bad field. The size tests let the optional fields
    // be absent, which leaves width at 1 and areaNo and subNo at the zeros from r{}.
    bool ok = typeOk && ParseUnsigned<uint8_t>(parts[0], 0xFF, r.plcno) &&
              ParseUnsigned<uint16_t>(parts[1], 0xFFFF, r.regid) && ParseUnsigned<uint32_t>(parts[3], 0xFFFFFFFF, r.addr) &&
              (parts.size() < 5 || ParseUnsigned<uint16_t>(parts[4], 0xFFFF, width)) &&
              (parts.size() < 6 || ParseUnsigned<uint16_t>(parts[5], 0xFFFF, r.areaNo)) &&
              (parts.size() < 7 || ParseUnsigned<uint16_t>(parts[6], 0xFFFF, r.subNo));
    if (!ok || width == 0) {
        error = "register '" + text + "': bad field (see --help for the register names)";
        return std::nullopt;
    }
    r.width = width;
    return r;
}

// Writes the spelling that ParseRegister reads back, with a code outside the name table as hex. An
// S7 register also comes out in this numeric form.
std::string FormatRegister(const RegRequest& r) {
    std::string type;
    for (const auto& t : kTypes)
        if (t.code == r.widthCode) type = t.name;
    if (type.empty()) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "0x%02x", r.widthCode);
        type = buf;
    }
    std::string s = std::to_string(r.plcno) + ":" + std::to_string(r.regid) + ":" + type + ":" +
                    std::to_string(r.addr) + ":" + std::to_string(r.width);
    // The fields are positional, so areaNo has to be written as soon as subNo is set, even when it
    // is 0: subNo 3 with areaNo 0 ends in ":0:3".
    if (r.areaNo || r.subNo) s += ":" + std::to_string(r.areaNo);
    if (r.subNo) s += ":" + std::to_string(r.subNo);
    return s;
}

// ---- values ------------------------------------------------------------------------

std::optional<ValueFormat> ParseValueFormat(const std::string& name) {
    if (name == "signed" || name == "s") return ValueFormat::signedInt;
    if (name == "unsigned" || name == "u") return ValueFormat::unsignedInt;
    if (name == "hex" || name == "x") return ValueFormat::hex;
    if (name == "float" || name == "f") return ValueFormat::floating;
    return std::nullopt;
}

namespace {

// Copies into the low bytes of a zeroed integer, which gives the right value on a little-endian
// host only. n must not exceed 8; DecodeOneTyped sends longer elements down its wideHex branch.
uint64_t LoadLE(const uint8_t* p, int n) {
    uint64_t v = 0;
    std::memcpy(&v, p, size_t(n));
    return v;
}

}  // namespace

// An element size below 1 counts as one byte, so the step is never 0 and the loop in ForEachTyped
// moves forward. In the floating format, every size but 8 is read as 4-byte floats.
int TypedStep(int elemBytes, ValueFormat f) {
    const int n = elemBytes < 1 ? 1 : elemBytes;
    if (f == ValueFormat::floating) return n == 8 ? 8 : 4;   // 2-byte words pair up into one float
    return n;
}

// Reads TypedStep bytes from `p` without any bounds check; the caller has to guarantee them, as
// ForEachTyped does with its loop condition.
TypedValue DecodeOneTyped(const uint8_t* p, int elemBytes, ValueFormat f) {
    TypedValue v;
    v.format = f;
    v.bytes = TypedStep(elemBytes, f);
    if (f == ValueFormat::floating) {
        if (v.bytes == 8) {
            std::memcpy(&v.number, p, 8);
        } else {
            float single;
            std::memcpy(&single, p, 4);
            v.number = single;
        }
    } else if (v.bytes > 8) {
        // The bytes are stored low byte first, so walking from the last to the first prints the
        // most significant one first. bits, signedValue and number stay 0 here, and a filled
        // wideHex tells FormatValue to use the text.
        v.wideHex = "0x";
        char b[3];
        for (int i = v.bytes - 1; i >= 0; --i) {
            std::snprintf(b, sizeof b, "%02x", p[i]);
            v.wideHex += b;
        }
    } else {
        v.bits = LoadLE(p, v.bytes);
        const int bits = v.bytes * 8;
        // Sign extension by subtracting 2^bits when the top bit is set: the 16-bit value 0xFFFE is
        // 65534 - 65536 = -2. An 8-byte element is converted directly, because shifting by 64
        // would be undefined. This is filled in for every integer format, not just the signed one.
        v.signedValue = bits < 64 && (v.bits >> (bits - 1)) & 1 ? int64_t(v.bits) - (int64_t(1) << bits) : int64_t(v.bits);
        v.number = f == ValueFormat::signedInt ? double(v.signedValue) : double(v.bits);
    }
    return v;
}

// Bytes that do not fill a whole step are dropped: 6 bytes of 2-byte words read as floats give one
// value, and the last word is ignored.
std::vector<TypedValue> DecodeTyped(const std::vector<uint8_t>& bytes, int elemBytes, ValueFormat f) {
    std::vector<TypedValue> out;
    ForEachTyped(bytes, elemBytes, f, [&out](TypedValue&& v) { out.push_back(std::move(v)); });
    return out;
}

// Hex is padded to the element's size, so 0x1f in a 2-byte element prints as 0x001f. Floats go
// through %g with six significant digits, so the text can be less exact than v.number: 1234567
// prints as 1.23457e+06.
std::string FormatValue(const TypedValue& v) {
    if (!v.wideHex.empty()) return v.wideHex;
    char buf[40];
    switch (v.format) {
    case ValueFormat::floating:
        std::snprintf(buf, sizeof buf, "%g", v.number);
        return buf;
    case ValueFormat::hex:
        std::snprintf(buf, sizeof buf, "0x%0*llx", v.bytes * 2, static_cast<unsigned long long>(v.bits));
        return buf;
    case ValueFormat::unsignedInt: return std::to_string(v.bits);
    default: return std::to_string(v.signedValue);
    }
}

std::vector<std::string> DecodeValues(const std::vector<uint8_t>& bytes, int elemBytes, ValueFormat f) {
    std::vector<std::string> out;
    for (const TypedValue& v : DecodeTyped(bytes, elemBytes, f)) out.push_back(FormatValue(v));
    return out;
}

// Works text by text and returns nothing at all if one of them is bad, so a caller never gets a
// partly encoded list. Apart from floating, the formats are treated alike: a 2-byte element takes
// -32768 to 65535, whichever integer format is named.
std::optional<std::vector<uint8_t>> EncodeValues(const std::vector<std::string>& texts, int elemBytes,
                                                 ValueFormat f, std::string& error) {
    const int n = elemBytes < 1 ? 1 : elemBytes;
    if (n > 8) { error = "values of more than 8 bytes per element cannot be written as numbers"; return std::nullopt; }
    std::vector<uint8_t> out;
    for (const auto& t : texts) {
        uint8_t b[8]{};
        if (f == ValueFormat::floating) {
            char* end = nullptr;
            errno = 0;
            double d = std::strtod(t.c_str(), &end);
            // errno was cleared just before, so a set value here comes from strtod, for example
            // ERANGE for 1e999. *end catches text after the number; the empty string needs its own
            // test because strtod stops at its terminator without an error.
            if (t.empty() || *end || errno) { error = "bad number '" + t + "'"; return std::nullopt; }
            if (n == 8) std::memcpy(b, &d, 8);
            else if (n == 4 || n == 2) {
                float v = static_cast<float>(d);
                std::memcpy(b, &v, 4);   // 2-byte words: one float fills two elements
            } else { error = "floats need 2-, 4- or 8-byte elements"; return std::nullopt; }
            out.insert(out.end(), b, b + (n == 2 ? 4 : n));
            continue;
        }
        const bool negative = !t.empty() && t[0] == '-';
        uint64_t mag = 0;
        // The sign is cut off first since ParseUnsigned refuses it; this also makes "-0x10" valid
        // and "--5" an error.
        if (!ParseUnsigned<uint64_t>(negative ? t.substr(1) : t, ~uint64_t(0), mag)) {
            error = "bad number '" + t + "'";
            return std::nullopt;
        }
        const int bits = n * 8;
        const uint64_t umax = bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
        uint64_t raw;
        if (negative) {
            if (bits < 64 && mag > (uint64_t(1) << (bits - 1))) { error = "'" + t + "' does not fit"; return std::nullopt; }
            // Two's complement cut to the element size: for "-1" in 2 bytes, ~1 + 1 is all ones,
            // and the mask leaves 0xFFFF.
            raw = (~mag + 1) & umax;
        } else {
            if (mag > umax) { error = "'" + t + "' does not fit"; return std::nullopt; }
            raw = mag;
        }
        std::memcpy(b, &raw, 8);
        out.insert(out.end(), b, b + n);
    }
    return out;
}

// ---- files -------------------------------------------------------------------------

PortFiles::PortFiles(std::string dir) : dataDir(std::move(dir)) {
    // The file names are appended directly to dataDir, here and in Client and FilenoLease, so the
    // closing slash must be in place before the first of them is built.
    if (dataDir.empty() || dataDir.back() != '/') dataDir += '/';
    org = dataDir + zul::kOrgFile;
    data = dataDir + zul::kDataFile;
    index = dataDir + zul::kIndexFile;
    timeout = dataDir + zul::kTimeoutFlagFile;
    comerror = dataDir + zul::kComErrorFlagFile;
    guiFifo = dataDir + zul::kGuiFifoFile;
    lnkFifo = dataDir + zul::kLnkFifoFile;
}

std::string PortFiles::Reply(uint16_t fileno) const { return dataDir + zul::ReplyFileName(fileno); }
std::string PortFiles::RequestFile(uint16_t fileno) const { return dataDir + zul::RequestFileName(fileno); }
std::string PortFiles::Map(const RegRequest& r) const { return dataDir + zul::MapFileName(zul::IndexKeyOf(r)); }

namespace {

// The lock lasts as long as the returned File is open. Callers keep the File for a whole series of
// reads so that the reads belong together. The result is null if the file cannot be opened.
File OpenLocked(const std::string& path) {
    File f(std::fopen(path.c_str(), "rb"));
    if (f) zul::LockWholeFile(f.get(), false);
    return f;
}

uint64_t LengthOf(std::FILE* f) {
    struct stat st{};
    return fstat(fileno(f), &st) == 0 ? uint64_t(st.st_size) : 0;
}

bool Exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// A position above INT64_MAX would turn negative as off_t, so it is refused before the seek. A
// short read counts as failure, though `buf` may then be partly overwritten.
bool ReadAt(std::FILE* f, uint64_t pos, void* buf, size_t len) {
    return pos <= uint64_t(INT64_MAX) && fseeko(f, off_t(pos), SEEK_SET) == 0 && std::fread(buf, 1, len, f) == len;
}

}  // namespace

bool ReadLocked(const std::string& path, uint64_t pos, void* buf, size_t len) {
    File f = OpenLocked(path);
    return f && ReadAt(f.get(), pos, buf, len);
}

std::optional<uint32_t> ReadWatchdog(const std::string& srwFile, uint32_t wordAddr) {
    uint32_t v;
    // Word addresses count 2-byte units, so word 100 is byte 200, and the counter takes up two
    // words. Widening before the multiplication keeps large addresses from wrapping.
    if (!ReadLocked(srwFile, uint64_t(wordAddr) * 2, &v, sizeof v)) return std::nullopt;
    return v;
}

// Byte layout: L at 0, two zero bytes at 2, code at 4, bit at 6, mode at 8, width at 10, then
// operand, lower and upper from 12 on. L leaves out the first four bytes: a 2-byte operand without
// limits gives L = 10 and 14 bytes in all. An empty part takes no room, so the next one moves up.
std::vector<uint8_t> EncodeChangeData(const ChangeOp& op) {
    const size_t recordBytes = 8 + op.operand.size() + op.lower.size() + op.upper.size();
    std::vector<uint8_t> data(4 + recordBytes, 0);
    const uint16_t L = static_cast<uint16_t>(recordBytes);
    const uint16_t head[5] = {L, 0, op.code, op.bit, op.mode};
    std::memcpy(data.data(), head, sizeof head);
    std::memcpy(data.data() + 10, &op.width, 2);
    size_t at = 12;
    for (const auto* part : {&op.operand, &op.lower, &op.upper}) {
        if (!part->empty()) std::memcpy(data.data() + at, part->data(), part->size());
        at += part->size();
    }
    return data;
}

// ---- client ------------------------------------------------------------------------

Client::Client(std::string dataDir, Fifo fifo, ReplyWait replyWait)
    : files_(std::move(dataDir)), fifo_(fifo), replyWait_(replyWait) {}

namespace {

bool WriteFifo(const std::string& path, const std::vector<uint8_t>& msg, std::string& error) {
    // Non-blocking open fails at once when no zul has the FIFO open.
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + (errno == ENXIO ? std::string("no zul is reading this FIFO") : std::strerror(errno));
        return false;
    }
    // Blocking from here: one write, so the message arrives in one piece.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ssize_t n;
    do n = ::write(fd, msg.data(), msg.size()); while (n < 0 && errno == EINTR);
    ::close(fd);
    // A partial write is reported as failure and the rest is not sent afterwards, since a separate
    // second write could end up behind another client's message.
    if (n != ssize_t(msg.size())) {
        error = path + ": write failed";
        return false;
    }
    return true;
}

}  // namespace

bool Client::Send(const zul::FifoRequest& header, const std::vector<uint8_t>& data, std::string& error) {
    std::vector<uint8_t> msg(zul::kFifoHeaderBytes + data.size());
    if (zul::EncodeFifoRequest(header, data, msg) == 0) {
        error = "message too long";
        return false;
    }
    return WriteFifo(fifo_ == Fifo::gui ? files_.guiFifo : files_.lnkFifo, msg, error);
}

// Goes to the gui FIFO even if this client was set up for lnk. The four bytes of `ip` are copied
// as they lie in memory, so the caller has to supply them in the byte order the image needs.
bool Client::SendReload(uint32_t ip, std::string& error) {
    std::vector<uint8_t> msg(zul::kReloadBytes, 0);
    msg[0] = zul::kReloadMarker;
    std::memcpy(msg.data() + zul::kReloadImageOffset + 16, &ip, 4);
    return WriteFifo(files_.guiFifo, msg, error);
}

zul::FifoRequest RequestMessage(const RegRequest& r, uint8_t cmd, uint16_t fileno, uint32_t offset, uint8_t arg) {
    zul::FifoRequest h{};
    h.request = r;
    h.cmd = cmd;
    h.cmdArg = arg;
    h.FILENO = fileno;
    h.OFFSET = offset;
    return h;
}

// True means only that the message was written; no reply file is awaited. The value is reached
// later through FindNodeOffset, ReadNode and ReadValue.
bool Client::LogOn(const RegRequest& r, uint16_t fileno, uint32_t offset, std::string& error) {
    return Send(RequestMessage(r, zul::kCmdLogOn, fileno, offset), {}, error);
}

bool Client::LogOff(const RegRequest& r, uint16_t fileno, uint32_t offset, std::string& error) {
    return Send(RequestMessage(r, zul::kCmdLogOff, fileno, offset), {}, error);
}

bool Answers(const RtEntry& entry, const zul::FifoRequest& sent) {
    // A read-change-write carries its argument in the high byte: cmdArg 0x80 with command 6 is
    // expected as kind 0x8006. Other commands are compared by their plain number.
    const uint16_t kind = sent.cmd == zul::kCmdReadChangeWrite ? uint16_t(sent.cmdArg << 8 | sent.cmd) : sent.cmd;
    const RegRequest req = sent.request;
    return entry.FILENO == sent.FILENO && entry.kind == kind && std::memcmp(&entry.request, &req, sizeof req) == 0;
}

// The old reply file must go before the request is sent; deleting it afterwards could remove the
// new answer. After a timeout nothing is deleted, so a late reply can remain in the folder until
// the next one-shot under this FILENO removes it.
std::optional<Reply> Client::OneShot(const zul::FifoRequest& h, const std::vector<uint8_t>& data,
                                     std::chrono::milliseconds wait, std::string& error) {
    const std::string path = files_.Reply(h.FILENO);
    ::unlink(path.c_str());
    if (!Send(h, data, error)) return std::nullopt;
    // Passing &h makes the wait skip a late answer to a different request that used the same
    // number.
    auto reply = WaitReply(h.FILENO, wait, &h);
    if (!reply) {
        error = "no answer from zul within " + std::to_string(wait.count()) + " ms";
        return reply;
    }
    ::unlink(path.c_str());
    return reply;
}

std::optional<Reply> Client::Read(const RegRequest& r, uint16_t fileno, std::chrono::milliseconds wait,
                                  std::string& error) {
    return OneShot(RequestMessage(r, zul::kCmdRead, fileno), {}, wait, error);
}

std::optional<Reply> Client::Write(const RegRequest& r, uint16_t fileno, const std::vector<uint8_t>& values,
                                   std::chrono::milliseconds wait, std::string& error) {
    return OneShot(RequestMessage(r, zul::kCmdWrite, fileno), values, wait, error);
}

std::optional<Reply> Client::ReadChangeWrite(const RegRequest& r, uint16_t fileno, const ChangeOp& op,
                                             std::chrono::milliseconds wait, std::string& error) {
    return OneShot(RequestMessage(r, zul::kCmdReadChangeWrite, fileno, 0, op.cmdArg), EncodeChangeData(op), wait,
                   error);
}

namespace {

// Repeats after a partial read or an interrupting signal; reaching the end of the file before
// `len` bytes is a failure.
bool PreadAll(int fd, uint64_t pos, void* buf, size_t len) {
    auto* p = static_cast<uint8_t*>(buf);
    while (len) {
        if (pos > uint64_t(INT64_MAX)) return false;
        const ssize_t n = ::pread(fd, p, len, off_t(pos));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        pos += uint64_t(n);
        len -= size_t(n);
    }
    return true;
}

// The reply at `path` once it is complete, and with `sent` only one that
// answers it. zul renames its reply into place whole; a server that writes
// in place creates the file and then locks it, so an empty or short file is
// one still being written.
std::optional<Reply> TakeReply(const std::string& path, const zul::FifoRequest* sent) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st{};
    // The size is taken only once the read lock is held, so it is not measured while a writer that
    // locks the file is still filling it.
    if (!fd || !zul::LockWholeFd(fd.get(), F_RDLCK) || ::fstat(fd.get(), &st) != 0) return std::nullopt;
    Reply rep;
    rep.fileBytes = uint64_t(st.st_size);
    if (rep.fileBytes < sizeof(RtEntry) || !PreadAll(fd.get(), 0, &rep.entry, sizeof rep.entry) ||
        (sent && !Answers(rep.entry, *sent)))
        return std::nullopt;
    // Works out how many value bytes must follow the entry: the register's length for a finished
    // read, 2 for a finished read-change-write (0x8006 & 0xFF is 6), and none for other kinds or
    // any other result. A file shorter than that is treated as not ready, and WaitReply looks
    // again.
    const uint64_t want = rep.entry.result != zul::kResDone ? 0
                          : rep.entry.kind == 3             ? uint64_t(zul::GetRegBuffLen(rep.entry.request))
                          : (rep.entry.kind & 0xFF) == 6    ? 2
                                                            : 0;
    if (rep.fileBytes < sizeof(RtEntry) + want) return std::nullopt;
    rep.values.resize(want);
    if (want != 0 && !PreadAll(fd.get(), sizeof(RtEntry), rep.values.data(), want)) return std::nullopt;
    return rep;
}

}  // namespace

std::optional<Reply> Client::WaitReply(uint16_t fileno, std::chrono::milliseconds wait,
                                       const zul::FifoRequest* sent) const {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + wait;
    const std::string path = files_.Reply(fileno);
    // Watched before the first look: a reply that comes in between wakes the wait.
    ReplyWatch* watch = replyWait_ == ReplyWait::woken ? ReplyWatch::Shared() : nullptr;
    std::optional<ReplyWatch::Ticket> ticket;
    if (watch) ticket.emplace(*watch, files_.dataDir, zul::ReplyFileName(fileno));
    const bool watched = ticket && ticket->watching();
    bool woken = false;
    for (;;) {
        if (auto rep = TakeReply(path, sent)) {
            rep->woken = woken;
            return rep;
        }
        const auto now = Clock::now();
        // Tested after the look, so even a wait of 0 looks once, and a reply that arrives during
        // the last pause is still found.
        if (now >= deadline) return std::nullopt;
        // The watched wait is cut into pieces of kLookSpacing, so a change that brings no event is
        // still noticed at the next look. `woken` reflects the latest wait only and is handed on
        // in the reply.
        if (watched)
            woken = ticket->WaitUntil(std::min(deadline, now + ReplyWatch::kLookSpacing));
        else
            std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(1)));
    }
}

// ---- request numbers ---------------------------------------------------------------

namespace {

// Locks byte `n` of the open lock file for this open file description; false
// when another description holds it.
bool LockNumber(int fd, uint16_t n) {
    // The zeroed struct matters: open-file-description locks require l_pid to be 0. The locked
    // byte may lie beyond the end of the file, so the lock file can stay empty.
    struct flock l{};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = n;
    l.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &l) == 0;
}

}  // namespace

// Tries to lock one byte per candidate number and hands the descriptor to the lease with the first
// that succeeds; on every other path the descriptor is closed here.
std::optional<FilenoLease> FilenoLease::Take(const std::string& dataDir, uint16_t preferred, bool exact,
                                             std::string& error) {
    const std::string path = PortFiles(dataDir).dataDir + zul::kFilenoLockFile;
    // O_NOFOLLOW refuses a symbolic link under this name. O_CLOEXEC matters for the lease itself:
    // a program started with the descriptor inherited would keep the lock after the lease is gone.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = path + ": not a regular file";
        return std::nullopt;
    }
    // Every client of the port's group must be able to lock it, whatever its umask.
    if (st.st_uid == ::geteuid()) (void)::fchmod(fd, 0660);
    // There are 65535 - 1000 + 1 = 64536 numbers. With preferred 65535 the start is 64535, and the
    // next step wraps to 0, which is number 1000. A preferred number below kFirst starts at
    // kFirst, but with `exact` it is used as given.
    constexpr uint32_t span = uint32_t(kLast) - kFirst + 1;
    const uint32_t start = preferred < kFirst ? 0 : uint32_t(preferred) - kFirst;
    for (uint32_t i = 0; i < (exact ? 1 : span); ++i) {
        const uint16_t n = exact ? preferred : uint16_t(kFirst + (start + i) % span);
        if (LockNumber(fd, n)) return FilenoLease(fd, n);
    }
    ::close(fd);
    error = exact ? "FILENO " + std::to_string(preferred) + " is in use by another client"
                  : "no free FILENO (" + path + ")";
    return std::nullopt;
}

// An fd_ of -1 marks a lease that holds nothing. The source must be set to it, or its destructor
// would close the descriptor and release the number under the new owner.
FilenoLease::FilenoLease(FilenoLease&& other) noexcept : fd_(other.fd_), number_(other.number_) { other.fd_ = -1; }

FilenoLease& FilenoLease::operator=(FilenoLease&& other) noexcept {
    if (this != &other) {
        // Closing the old descriptor gives up the number held so far before the new one is taken
        // over.
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        number_ = other.number_;
        other.fd_ = -1;
    }
    return *this;
}

FilenoLease::~FilenoLease() {
    if (fd_ >= 0) ::close(fd_);
}

// The group's key already picks the map file, so only address, width and subNo are compared. The
// width must match exactly: a register logged on with width 2 is not found by asking for width 1.
// A result of 0 cannot be a node, because the file's header lies there.
uint32_t Client::FindNodeOffset(const RegRequest& r) const {
    File f = OpenLocked(files_.Map(r));
    if (!f) return 0;
    zul::MapRecord m;
    while (std::fread(&m, sizeof m, 1, f.get()) == 1)
        if (m.addr == r.addr && m.width == r.width && m.subNo == r.subNo) return m.nodeOffset;
    return 0;
}

std::optional<OrgNode> Client::ReadNode(uint32_t offset) const {
    OrgNode n;
    if (offset < sizeof(zul::OrgHeader) || !ReadLocked(files_.org, offset, &n, sizeof n)) return std::nullopt;
    return n;
}

std::optional<std::vector<uint8_t>> Client::ReadValue(const OrgNode& node) const {
    // The length comes from the node's own request, so the node should be freshly read; an old
    // copy may point to a slot that has since changed.
    std::vector<uint8_t> v(size_t(zul::GetRegBuffLen(node.request)));
    if (!ReadLocked(files_.data, node.dataOffset, v.data(), v.size())) return std::nullopt;
    return v;
}

std::vector<std::pair<uint32_t, OrgNode>> Client::ListNodes() const {
    std::vector<std::pair<uint32_t, OrgNode>> out;
    File f = OpenLocked(files_.org);
    zul::OrgHeader h;
    if (!f || !ReadAt(f.get(), 0, &h, sizeof h)) return out;
    // Upper bound for the walk: a chain that loops back on itself would never reach 0, so the loop
    // gives up once it has collected more nodes than the file could hold. The lock is held
    // throughout, so the links are read as one state.
    const uint64_t maxNodes = LengthOf(f.get()) / sizeof(OrgNode);
    for (uint32_t at = h.firstNode; at != 0 && out.size() <= maxNodes;) {
        OrgNode n;
        if (at < sizeof h || !ReadAt(f.get(), at, &n, sizeof n)) break;
        out.emplace_back(at, n);
        at = n.nextNode;
    }
    return out;
}

std::string PortFolderProblem(const std::string& dir) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) return dir + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return dir + ": not a folder";
    const std::string folder = dir.ends_with('/') ? dir : dir + "/";
    // Checks that both names exist as FIFOs, but not that a process is reading them; that shows up
    // only when WriteFifo opens one and gets ENXIO.
    for (const char* fifo : {zul::kGuiFifoFile, zul::kLnkFifoFile}) {
        struct stat f{};
        if (::stat((folder + fifo).c_str(), &f) == 0 && S_ISFIFO(f.st_mode)) continue;
        if (errno == EACCES || ::access(dir.c_str(), X_OK) != 0) {
            const group* g = ::getgrgid(st.st_gid);
            // getgrgid gives null for a group without an entry, and then the numeric id is shown.
            const std::string name = g ? g->gr_name : std::to_string(st.st_gid);
            return dir + ": " + std::strerror(EACCES) + ": the port folder belongs to group " + name +
                   "; join it (sudo adduser $USER " + name + ") and log in again";
        }
        return dir + ": not a port folder of zul (no " + fifo + ")";
    }
    return {};
}

// Each file is looked at separately, without a lock across them, so nodeCount from the header and
// the sum of unread, ok and failed can differ while zul is changing the list. The two flags are
// signalled by the mere existence of their files.
Status Client::ReadStatus() const {
    Status s;
    s.timeout = Exists(files_.timeout);
    s.comerror = Exists(files_.comerror);
    if (s.comerror) {
        std::ifstream in(files_.comerror);
        std::getline(in, s.comerrorText);
    }
    if (DIR* d = ::opendir(files_.dataDir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string_view(e->d_name).starts_with(zul::kRequestFilePrefix)) ++s.queuedRequestFiles;
        ::closedir(d);
    }
    zul::OrgHeader h{};
    if (ReadLocked(files_.org, 0, &h, sizeof h)) s.nodeCount = h.nodeCount;
    for (const auto& [at, n] : ListNodes()) {
        if (n.nodeStatus == zul::kResPending) ++s.unread;
        else if (n.nodeStatus == zul::kResDone) ++s.ok;
        else ++s.failed;
    }
    return s;
}

}  // namespace zulctl
