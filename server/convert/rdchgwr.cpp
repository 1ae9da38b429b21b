/*
 * Changes one register value by an operand record, using read and write functions supplied by the
 * caller. DoRdChgWr picks the path from the write flags: a set or pulse, a raw write, or read,
 * change and write back. The last path checks the record before any device access, then lets Chg
 * work on an 8-byte copy of the value. A pulse spans several calls, and its only memory is the
 * caller's pulseState, so the same variable must come back each time.
 */
#include "rdchgwr.h"

#include "arch.h"
#include "bcd.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <type_traits>
#include <vector>

namespace zul {

namespace {

// The register is read into a generous zeroed buffer: a driver that stores
// a little more than asked for still stays inside it.
constexpr size_t kWorkBufferBytes = 8192;
using WorkBuffer = std::array<uint8_t, kWorkBufferBytes>;

constexpr size_t kValueBytes = 8;           // the working value V
constexpr size_t kHeaderBytes = 8;          // op, bit index, mode, width
constexpr size_t kBitFieldBytes = 16;       // header, s/c word, values word
constexpr size_t kPulseValueMaxBytes = 4;   // set and pulse handle at most one 32-bit value
constexpr int kWriteAttempts = 3;

using Value = std::array<uint8_t, kValueBytes>;

// The fields of a change operand record that every operation shares.
struct Operand {
    // Kept apart from the record because Chg may exchange add and subtract without touching the
    // caller's bytes.
    uint16_t op = 0;
    std::span<const uint8_t> record;

    // A field past the record's end reads as 0. NOT needs this: its record may be just the two op
    // code bytes, and its width then counts as 0.
    uint16_t Field16(size_t at) const { return static_cast<uint16_t>(RecordField(record, at, 2).value_or(0)); }
    uint16_t bitIndex() const { return Field16(kBitIndexAt); }
    uint16_t mode() const { return Field16(kModeAt); }
    int valueType() const { return mode() & 0x0F; }
    bool wrap() const { return (mode() & kModeWrap) != 0; }
    bool bounce() const { return (mode() & kModeBounce) != 0; }
    size_t width() const { return Field16(kWidthAt); }
    // The k-th n-byte field after the header: 0 O, 1 L, 2 U (zero-extended).
    uint64_t Nth(size_t k) const { return RecordField(record, kOperandAt + k * width(), width()).value_or(0); }
};

// These four calculate with the value as a number, so Chg brings it into host byte order and out
// of BCD first. The others work on the bytes as the device holds them.
bool HasConversion(uint16_t op) {
    return op == kOpAdd || op == kOpSub || op == kOpDigitUp || op == kOpDigitDown;
}

// Why a change with this record must not run, or nullptr when it may.
const char* ChangeRefusal(std::span<const uint8_t> record, int length) {
    if (length < 0 || static_cast<size_t>(length) > kValueBytes) return "value longer than 8 bytes";
    const auto op = RecordField(record, kOpCodeAt, 2);
    if (!op) return "record too short";
    const auto needs = [&](size_t bytes) { return record.size() >= bytes; };
    // Dereferences without a test, so call it only after needs(kHeaderBytes) has passed.
    const auto width = [&]() -> size_t { return static_cast<size_t>(*RecordField(record, kWidthAt, 2)); };
    switch (*op) {
        case kOpAdd:
        case kOpSub:
            if (!needs(kHeaderBytes)) return "record too short";
            if (width() > kOperandMaxWidth) return "operand wider than 8 bytes";
            // Add and subtract read three fields: with width 2 the record needs 8 + 3 * 2 = 14
            // bytes.
            if (!needs(kOperandAt + 3 * width())) return "record too short";
            return nullptr;
        case kOpAnd:
        case kOpOr:
        case kOpXor:
            if (!needs(kHeaderBytes)) return "record too short";
            if (width() > kOperandMaxWidth) return "operand wider than 8 bytes";
            if (!needs(kOperandAt + width())) return "record too short";
            return nullptr;
        case kOpToggleBit:
            // The index itself is not limited here, because Apply ignores one of 32 or more.
            return needs(kBitIndexAt + 2) ? nullptr : "record too short";
        case kOpDigitUp:
        case kOpDigitDown: {
            if (!needs(kHeaderBytes)) return "record too short";
            if (width() > kMaxDigitWidth) return "digit operand wider than 4 bytes";
            const auto p = RecordField(record, kOperandAt, width());
            if (!p) return "record too short";
            if (*p > kMaxDigitPosition) return "digit position above 16";
            return nullptr;
        }
        case kOpBitField: {
            if (!needs(kBitFieldBytes)) return "record too short";
            const uint64_t sc = *RecordField(record, kOperandAt, 4);
            // The low half is the first bit, the high half the count. First 60 with count 5 gives
            // 65 and is refused; ApplyBitField relies on this to keep its shifts below 64.
            if ((sc & 0xFFFF) + (sc >> 16) > 64) return "bit field beyond 64 bits";
            return nullptr;
        }
        default:  // NOT and unknown operations read nothing but the code
            return nullptr;
    }
}

void LogRefused(const char* why, std::span<const uint8_t> record) {
    const unsigned op = static_cast<unsigned>(RecordField(record, kOpCodeAt, 2).value_or(0));
    ZulLog("*ZUL*RdChgWr refused: %s, op=%u len=%zu\r\n", why, op, record.size());
}

// Results whose low byte is 0 or 0x10 read as "not finished" to the caller;
// a finished operation must not report one.
int32_t FinalResult(int32_t r) { return IsPending(r) ? kResDevFail : r; }

// Copies bytes instead of casting the pointer, since the byte array promises no alignment for T. T
// may be at most 8 bytes.
template <class T>
T Load(const Value& v) {
    T out;
    std::memcpy(&out, v.data(), sizeof out);
    return out;
}
// Overwrites only sizeof(T) bytes: a 32-bit result leaves bytes 4 to 7 of V as they were.
template <class T>
void Store(Value& v, T x) {
    std::memcpy(v.data(), &x, sizeof x);
}

// The low 32 bits of an n-byte field, sign-extended from n bytes when n < 4.
int32_t SignedFrom(uint64_t raw, size_t n) {
    const uint32_t low = static_cast<uint32_t>(raw);
    if (n == 0 || n >= 4) return static_cast<int32_t>(low);
    // For n = 2 and raw 0xFFFB the shift is 16: 0xFFFB0000 shifted back down gives -5.
    const unsigned shift = 32u - 8u * static_cast<unsigned>(n);
    return static_cast<int32_t>(low << shift) >> shift;  // arithmetic shift is defined in C++20
}

// For integers the builtin reports overflow and stores the wrapped sum. A floating sum that grows
// too large becomes infinity, which still compares above a finite limit.
template <class T>
bool AddOverflows(T a, T b, T& sum) {
    if constexpr (std::is_integral_v<T>) {
        return __builtin_add_overflow(a, b, &sum);
    } else {
        sum = a + b;
        return false;
    }
}
template <class T>
bool SubOverflows(T a, T b, T& diff) {
    if constexpr (std::is_integral_v<T>) {
        return __builtin_sub_overflow(a, b, &diff);
    } else {
        diff = a - b;
        return false;
    }
}

struct Step {
    bool wrap = false;
    bool bounce = false;
};
template <class T>
struct Stepped {
    T value;
    bool bounced;
};

// Add: the upper limit U clamps, wraps to L or turns a bouncing value.
template <class T>
Stepped<T> AddStep(T v, T o, T lower, T upper, Step mode) {
    T sum{};
    // Overflow must be tested first, as a wrapped sum can look small: 0xFFFFFFF0 + 0x20 gives 0x10
    // in 32 bits.
    const bool over = AddOverflows(v, o, sum) || sum > upper;
    // Landing exactly on the limit goes on below, so that a bouncing value turns there too.
    if (!over && !(sum == upper)) return {sum, false};
    // Wrap wins over bounce when both bits are set. With limits 0 and 100, 95 + 10 goes to 0, but
    // 90 + 10 stays at 100 and wraps on the next step.
    if (mode.wrap) return {over ? lower : upper, false};
    if (mode.bounce) {
        // A value still below U stops at U first. One already at U steps back by O, not past L: U
        // = 100 and O = 10 give 90.
        if (v < upper) return {upper, true};
        T back{};
        if (SubOverflows(upper, o, back) || back < lower) back = lower;
        return {back, true};
    }
    return {upper, false};
}

// Subtract: the lower limit L clamps, wraps to U or turns a bouncing value.
template <class T>
Stepped<T> SubStep(T v, T o, T lower, T upper, Step mode) {
    T diff{};
    // An unsigned borrow counts as under: 3 - 5 wraps to a huge number that the comparison with L
    // would miss.
    const bool under = SubOverflows(v, o, diff) || diff < lower;
    if (!under && !(diff == lower)) return {diff, false};
    if (mode.wrap) return {under ? upper : lower, false};
    if (mode.bounce) {
        // Mirror of AddStep: stop at L first, and from L step up by O, but not past U.
        if (v > lower) return {lower, true};
        T back{};
        if (AddOverflows(lower, o, back) || back > upper) back = upper;
        return {back, true};
    }
    return {lower, false};
}

template <class T>
T FieldAs(uint64_t raw, size_t n) {
    // Only the signed 32-bit case needs widening, because the record field arrives zero-extended.
    // The floating types take the raw bits as their pattern, not as a number to convert.
    if constexpr (std::is_same_v<T, int32_t>) return SignedFrom(raw, n);
    else if constexpr (std::is_same_v<T, uint32_t>) return static_cast<uint32_t>(raw);
    else if constexpr (std::is_same_v<T, float>) return std::bit_cast<float>(static_cast<uint32_t>(raw));
    else if constexpr (std::is_same_v<T, double>) return std::bit_cast<double>(raw);
    else return static_cast<T>(raw);  // 64-bit integers
}

template <class T>
T ValueAs(const Value& v, size_t n) {
    // The value is sign-extended from the operand width, not from the register's length.
    if constexpr (std::is_same_v<T, int32_t>) return SignedFrom(Load<uint32_t>(v), n);
    else return Load<T>(v);
}

template <class T>
bool ApplyStep(Value& v, const Operand& o, bool add) {
    const size_t n = o.width();
    const T cur = ValueAs<T>(v, n);
    const T step = FieldAs<T>(o.Nth(0), n), lower = FieldAs<T>(o.Nth(1), n), upper = FieldAs<T>(o.Nth(2), n);
    const Step mode{o.wrap(), o.bounce()};
    const Stepped<T> r = add ? AddStep(cur, step, lower, upper, mode) : SubStep(cur, step, lower, upper, mode);
    // A 2-byte value is stored here as 4 bytes; Chg copies only the register's own length back.
    Store(v, r.value);
    return r.bounced;
}

// Add or subtract by the value type; 8-byte integer operands use 64-bit
// arithmetic, narrower ones 32-bit. Returns the bounce signal.
bool AddOrSubtract(Value& v, const Operand& o, bool add) {
    const bool wide = o.width() == 8;
    switch (o.valueType()) {
        case kTypeSigned: return wide ? ApplyStep<int64_t>(v, o, add) : ApplyStep<int32_t>(v, o, add);
        case kTypeUnsigned: return wide ? ApplyStep<uint64_t>(v, o, add) : ApplyStep<uint32_t>(v, o, add);
        case kTypeFloat32: return ApplyStep<float>(v, o, add);
        case kTypeFloat64: return ApplyStep<double>(v, o, add);
        // An unknown value type leaves V unchanged and reports no bounce.
        default: return false;
    }
}

void ApplyBitField(Value& v, const Operand& o) {
    const uint32_t sc = static_cast<uint32_t>(RecordField(o.record, kOperandAt, 4).value_or(0));
    const uint32_t bits = static_cast<uint32_t>(RecordField(o.record, kOperandAt + 4, 4).value_or(0));
    const unsigned first = sc & 0xFFFF, count = sc >> 16;  // first + count <= 64, checked before
    uint64_t x = Load<uint64_t>(v);
    for (unsigned i = 0; i < count; ++i) {
        // The values word has 32 bits, so later positions are written as 0; shifting it by 32 or
        // more would be undefined.
        const uint64_t bit = i < 32 ? (bits >> i) & 1u : 0u;
        const unsigned at = first + i;
        x = (x & ~(uint64_t{1} << at)) | (bit << at);
    }
    Store(v, x);
}

// Applies the operation to V; returns the bounce signal.
bool Apply(Value& v, const Operand& o) {
    switch (o.op) {
        case kOpAdd: return AddOrSubtract(v, o, true);
        case kOpSub: return AddOrSubtract(v, o, false);
        // The operand is zero-extended, so AND clears the value's bytes beyond the operand width.
        case kOpAnd: Store(v, Load<uint64_t>(v) & o.Nth(0)); break;
        case kOpOr: Store(v, Load<uint64_t>(v) | o.Nth(0)); break;
        case kOpXor: Store(v, Load<uint64_t>(v) ^ o.Nth(0)); break;
        case kOpNot: Store(v, ~Load<uint64_t>(v)); break;
        case kOpToggleBit:
            // The limit keeps the 32-bit shift defined.
            if (o.bitIndex() < 32) Store(v, Load<uint32_t>(v) ^ (uint32_t{1} << o.bitIndex()));
            break;
        case kOpDigitUp:
        case kOpDigitDown: {
            const auto p = static_cast<uint32_t>(o.Nth(0));
            // When DigitStep yields no value, V stays as it is.
            if (auto next = DigitStep(Load<uint32_t>(v), p, static_cast<uint32_t>(o.width()), o.op == kOpDigitUp))
                Store(v, *next);
            break;
        }
        case kOpBitField: ApplyBitField(v, o); break;
        default: break;
    }
    return false;
}

// Writes `value`, again at once until a write is done, at most three times.
int32_t WriteWithRetries(const RegRequest& req, uint8_t* value, const DeviceOps& ops,
                         bool logFailures = false) {
    int32_t r = 0;
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        r = ops.write(req, value);
        if (r == kResDone) break;
        if (logFailures) ZulLog("*ZUL*Do Pluse write ret=%d\r\n", r);
    }
    // The result of the last attempt counts: 3, 3, 2 returns 2.
    return r;
}

// The value to write for a set or one phase of a pulse; nullopt when the
// register read failed.
std::optional<uint32_t> BitValue(const RegRequest& req, uint16_t bit, unsigned v, WorkBuffer& buf,
                                 const DeviceOps& ops) {
    // Clearing matters for the 4-byte load below: a 2-byte register fills only half of the word,
    // and the rest must be 0.
    buf.fill(0);
    const size_t len = static_cast<size_t>(GetRegBuffLen(req));
    if (WidthCodeOf(req) == 0) {  // bit registers: one byte per register
        std::fill_n(buf.begin(), len, static_cast<uint8_t>(v));
        return v;
    }
    if (ops.read(req, buf.data()) != kResDone) return std::nullopt;
    uint32_t word = 0;
    std::memcpy(&word, buf.data(), sizeof word);
    // Replaces one bit and keeps its neighbours: 0x00F0 with bit 3 set becomes 0x00F8. No byte
    // order or BCD conversion takes place, so the bit is counted in the bytes as read.
    word = (word & ~(uint32_t{1} << bit)) | (uint32_t{v & 1u} << bit);
    std::memcpy(buf.data(), &word, sizeof word);
    return word;
}

// 0 marks "no pulse running", so a pulse that starts at 0 ms is stamped 1.
uint32_t PulseStamp(uint32_t nowMs) { return nowMs == 0 ? 1u : nowMs; }

}  // namespace

std::optional<uint64_t> RecordField(std::span<const uint8_t> record, size_t at, size_t bytes) {
    // Comparing `at` with the size first keeps the unsigned subtraction from wrapping.
    if (bytes > sizeof(uint64_t) || at > record.size() || record.size() - at < bytes) return std::nullopt;
    uint64_t out = 0;
    // Assembled by shifts, so the result does not depend on the host's byte order. Zero bytes give
    // 0.
    for (size_t i = 0; i < bytes; ++i) out |= uint64_t{record[at + i]} << (8 * i);
    return out;
}

std::optional<uint16_t> Chg(std::span<uint8_t> value, std::span<const uint8_t> record, int length,
                            uint16_t writeFlags, const RegRequest& req, ByteOrderCodes orders) {
    // DoRdChgWr has already made the record check in order to log the reason; it is repeated here
    // for direct callers.
    if (ChangeRefusal(record, length) || static_cast<size_t>(length) > value.size()) return std::nullopt;
    const size_t len = static_cast<size_t>(length);

    Operand o{static_cast<uint16_t>(*RecordField(record, kOpCodeAt, 2)), record};
    // This is how a bouncing value runs back with the same record: while the flag is set, an add
    // subtracts.
    if ((writeFlags & kWrReversed) && (o.op == kOpAdd || o.op == kOpSub)) o.op = o.op == kOpAdd ? kOpSub : kOpAdd;

    Value v{};
    std::copy_n(value.begin(), len, v.begin());
    const bool convert = HasConversion(o.op);
    const bool bcd = (req.reqFlags & ZUL_REQ_BCD) != 0;
    const int n = static_cast<int>(o.width());
    if (convert) {
        // Byte order first, then BCD, because the digits only line up in host order. The way back
        // undoes the two in the opposite sequence.
        operByteOrder(v, length, o.valueType(), n, req, orders);
        if (bcd) Store(v, BcdDecode(Load<uint32_t>(v), length));
    }
    const bool bounced = Apply(v, o);
    if (convert) {
        if (bcd) Store(v, BcdEncode(Load<uint32_t>(v), length));
        operByteOrder(v, length, o.valueType(), n, req, orders);
    }
    std::copy_n(v.begin(), len, value.begin());
    // A bounce flips the incoming direction; without one it is passed on. A set flag plus a bounce
    // gives 0, forward again.
    return static_cast<uint16_t>(((bounced ? kWrReversed : 0) ^ (writeFlags & kWrReversed)) & kWrReversed);
}

int32_t DoPulse(const RegRequest& req, std::span<const uint8_t> record, uint32_t& pulseState, uint32_t nowMs,
                const DeviceOps& ops) {
    const auto op = RecordField(record, kOpCodeAt, 2);
    // A record too short for an op code compares unequal to both and ends as "not a set or pulse".
    const bool set = op == kOpSet, pulse = op == kOpPulse;
    const size_t len = static_cast<size_t>(GetRegBuffLen(req));
    // The checks run before any device access and before pulseState changes. A 2-byte word
    // register accepts bits 0 to 15; bit registers ignore the bit number, so it is not tested for
    // them.
    const char* why = nullptr;
    if (!set && !pulse) why = "not a set or pulse";
    else if (record.size() < (pulse ? kHeaderBytes : kModeAt + 2)) why = "record too short";
    else if (len > kPulseValueMaxBytes) why = "value longer than 4 bytes";
    else if (WidthCodeOf(req) != 0 && RecordField(record, kBitIndexAt, 2) >= 8 * len) why = "bit outside the value";
    if (why) {
        LogRefused(why, record);
        return kResDevFail;
    }

    const uint16_t bit = static_cast<uint16_t>(*RecordField(record, kBitIndexAt, 2));
    const unsigned v = static_cast<unsigned>(*RecordField(record, kModeAt, 2) & 0x0F);
    const bool bitRegister = WidthCodeOf(req) == 0;
    WorkBuffer buf;

    if (set) {
        // A failed read reports "in progress", so the caller offers the set again.
        if (!BitValue(req, bit, bitRegister ? v : (v & 1u), buf, ops)) return kResInProgress;
        return FinalResult(WriteWithRetries(req, buf.data(), ops));
    }

    if (pulseState == 0) {
        // Stamped before the read, so the pulse time runs even when that read fails.
        pulseState = PulseStamp(nowMs);
        const auto active = BitValue(req, bit, bitRegister ? v : (v & 1u), buf, ops);
        if (!active) {
            ZulLog("*ZUL*Do Pluse Read failed\n\r");
            return kResInProgress;
        }
        if (!bitRegister) ZulLog("else dat2=%d", static_cast<int>(*active));
        (void)WriteWithRetries(req, buf.data(), ops);
        return kResInProgress;
    }

    const uint32_t lengthMs = static_cast<uint32_t>(*RecordField(record, kWidthAt, 2)) * 100u;
    // Unsigned subtraction survives a wrap of the millisecond counter: stamp 0xFFFFFF00 and now
    // 0x100 give 0x200, or 512 ms.
    if (nowMs - pulseState < lengthMs) return kResInProgress;

    // A new stamp before the read makes a failed read wait one more pulse length before the next
    // try.
    pulseState = PulseStamp(nowMs);
    const auto inactive = BitValue(req, bit, (~v) & 1u, buf, ops);
    if (!inactive) {
        ZulLog("*ZUL*Do Pluse Read failed\n\r");
        return kResInProgress;
    }
    if (!bitRegister) ZulLog("dat=%d", static_cast<int>(*inactive));
    const int32_t r = WriteWithRetries(req, buf.data(), ops, true);
    // Cleared whatever the writes returned. FinalResult then keeps the answer from reading as
    // pending, which would bring the entry back and start a new pulse.
    pulseState = 0;
    return FinalResult(r);
}

int32_t DoRdChgWr(const RegRequest& req, uint16_t writeFlags, std::span<const uint8_t> record,
                  uint32_t& pulseState, uint32_t nowMs, ByteOrderCodes orders, const DeviceOps& ops) {
    // Only a null pointer means "no data"; an empty record with a valid pointer goes on to the
    // checks.
    if (record.data() == nullptr) return kResDone;
    if (writeFlags & kWrSetOrPulse) return DoPulse(req, record, pulseState, nowMs, ops);

    const int length = GetRegBuffLen(req);
    if (!(writeFlags & kWrReadChange)) {
        // Raw write of the record's bytes.
        if (record.size() < static_cast<size_t>(length)) {
            LogRefused("fewer bytes than the register holds", record);
            return kResDevFail;
        }
        // Copied because the write function takes a non-const pointer. Record bytes past the
        // register's length are dropped.
        std::vector<uint8_t> raw(record.begin(), record.begin() + length);
        return FinalResult(WriteWithRetries(req, raw.data(), ops));
    }

    if (const char* why = ChangeRefusal(record, length)) {
        LogRefused(why, record);
        return kResDevFail;
    }
    WorkBuffer work{};
    const int32_t read = ops.read(req, work.data());
    // A failed read ends the change before anything is written.
    if (read != kResDone) return FinalResult(read);
    const auto reversed = Chg(std::span(work).first(kValueBytes), record, length, writeFlags, req, orders);
    if (!reversed) return kResDevFail;  // cannot happen: checked above
    // The direction bit is added after FinalResult, so that check sees the driver's code alone.
    return FinalResult(WriteWithRetries(req, work.data(), ops)) | *reversed;
}

}  // namespace zul
