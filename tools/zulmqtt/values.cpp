#include "values.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include <cctype>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace zulmqtt {

namespace {

std::string NumberJson(double v) {
    if (!std::isfinite(v)) return "null";   // JSON has no NaN or infinity
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

// A float as published: as many digits as its width holds; null when not finite.
std::string FloatJson(const zulctl::TypedValue& v) {
    if (!std::isfinite(v.number)) return "null";
    char buf[32];
    std::snprintf(buf, sizeof buf, v.bytes == 8 ? "%.17g" : "%.9g", v.number);
    return buf;
}

}  // namespace

Decoded DecodeTag(const TagConfig& t, const std::vector<uint8_t>& bytes) {
    Decoded d;
    const int n = zul::ElemBytes(t.reg);
    const bool array = t.Count() > 1;
    // Each value's text goes straight into the JSON (no list of texts): a
    // tag is decoded on every change, thousands of times a second.
    size_t count = 0;
    const auto add = [&](std::string_view text) {
        if (array) d.json += count ? ',' : '[';
        if (array || count == 0) d.json += text;
        ++count;
    };
    switch (t.format) {
    case TagFormat::bits: {
        const auto bit = [&](bool on) {
            add(on ? "1" : "0");
            d.numbers.push_back(on);
        };
        if ((t.reg.widthCode & 0x0F) == 0) {
            for (uint8_t b : bytes) bit(b != 0);
        } else {
            for (uint8_t b : bytes)
                for (int i = 0; i < 8; ++i) bit((b >> i) & 1);
        }
        break;
    }
    default: {
        // Decoded once, by the client library; integers stay exact in their text.
        using zulctl::ValueFormat;
        const ValueFormat f = t.format == TagFormat::floating ? ValueFormat::floating
                              : t.format == TagFormat::hex     ? ValueFormat::hex
                              : t.format == TagFormat::signedInt ? ValueFormat::signedInt
                                                                 : ValueFormat::unsignedInt;
        zulctl::ForEachTyped(bytes, n, f, [&](zulctl::TypedValue&& v) {
            double number = v.wideHex.empty() ? v.number : 0;
            if (f != ValueFormat::hex && t.Scaled()) add(NumberJson(number = number * t.scale + t.offset));
            else if (f == ValueFormat::hex) add(JsonString(zulctl::FormatValue(v)));
            else if (f == ValueFormat::floating) add(FloatJson(v));
            else add(zulctl::FormatValue(v));
            d.numbers.push_back(number);
        });
        break;
    }
    }
    if (array) d.json += count ? "]" : "[]";
    else if (count == 0) d.json = "null";
    return d;
}

// ---- set payloads ----------------------------------------------------------------

namespace {

constexpr size_t kMaxSetNumbers = 4096 * 8;   // one per bit of the largest tag

using Json = nlohmann::json;

// A "0x.." string: its digits (1 to 16 of them) as the register's raw bits.
bool HexNumber(const std::string& s, SetNumber& out) {
    if (s.size() < 3 || s.size() > 18 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return false;
    if (!std::all_of(s.begin() + 2, s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) return false;
    out.literal = "0x" + s.substr(2);
    out.value = double(std::strtoull(out.literal.c_str(), nullptr, 16));
    return true;
}

// One value of a set: a number (integers kept exact in `literal`), true /
// false or a "0x.." string.
bool ToSetNumber(const Json& j, SetNumber& out) {
    switch (j.type()) {
    case Json::value_t::boolean: out = j.get<bool>() ? SetNumber{"1", 1} : SetNumber{"0", 0}; return true;
    case Json::value_t::number_integer: out = {std::to_string(j.get<int64_t>()), double(j.get<int64_t>())}; return true;
    case Json::value_t::number_unsigned: out = {std::to_string(j.get<uint64_t>()), double(j.get<uint64_t>())}; return true;
    case Json::value_t::number_float: out = {j.dump(), j.get<double>()}; return std::isfinite(out.value);
    case Json::value_t::string: return HexNumber(j.get_ref<const std::string&>(), out);
    default: return false;
    }
}

}  // namespace

std::optional<std::vector<SetNumber>> ParseSetPayload(std::string_view payload, std::string& error) {
    // A set is at most {"value": [...]}: anything nested deeper is dropped
    // while parsing (and so refused), however deep it goes.
    const Json::parser_callback_t shallow = [](int depth, Json::parse_event_t, Json&) { return depth <= 2; };
    Json j = Json::parse(payload.begin(), payload.end(), shallow, false);
    if (j.is_object() && j.size() >= 1 && j.contains("value")) j = Json(j["value"]);
    std::vector<SetNumber> out;
    bool ok = !j.is_discarded() && !j.is_object() && !j.is_null();
    if (ok && j.is_array()) {
        ok = !j.empty() && j.size() <= kMaxSetNumbers;
        for (size_t i = 0; ok && i < j.size(); ++i) ok = ToSetNumber(j[i], out.emplace_back());
    } else if (ok) {
        ok = ToSetNumber(j, out.emplace_back());
    }
    if (!ok) {
        error = "payload is not a JSON number, \"0x..\" string, true/false, an array of them or {\"value\": one of these}";
        return std::nullopt;
    }
    return out;
}

namespace {

bool IsHex(const SetNumber& v) { return v.literal.starts_with("0x"); }

// The integer text of one value for EncodeValues; nullopt when it is no whole number.
// Integers go on as their own digits, never through a double: a 64-bit value
// keeps every bit. A "0x.." string is the register's raw bits, never scaled
// (its hex digits may be 'E's: that is no exponent).
std::optional<std::string> IntegerText(const TagConfig& t, const SetNumber& v, std::string& error) {
    if (IsHex(v)) return v.literal;
    const bool literal = !t.Scaled() && v.literal.find_first_of(".eE") == std::string::npos;
    if (!literal) {
        const double raw = t.Scaled() ? (v.value - t.offset) / t.scale : v.value;
        const double whole = std::nearbyint(raw);
        if (!t.Scaled() && whole != raw) { error = v.literal + " is not a whole number"; return std::nullopt; }
        if (!std::isfinite(whole) || std::fabs(whole) >= 9.2e18) { error = v.literal + " does not fit"; return std::nullopt; }
        return std::to_string(static_cast<long long>(whole));
    }
    return v.literal;
}

}  // namespace

std::optional<std::vector<uint8_t>> EncodeTag(const TagConfig& t, const std::vector<SetNumber>& values, std::string& error) {
    if (values.size() != t.Count()) {
        error = "tag \"" + t.name + "\" takes " + std::to_string(t.Count()) + (t.Count() == 1 ? " value" : " values") +
                ", got " + std::to_string(values.size());
        return std::nullopt;
    }
    const int n = zul::ElemBytes(t.reg);
    if (t.format == TagFormat::bits) {
        const bool bitReg = (t.reg.widthCode & 0x0F) == 0;
        std::vector<uint8_t> out(size_t(zul::GetRegBuffLen(t.reg)), 0);
        for (size_t i = 0; i < values.size(); ++i) {
            if (values[i].value != 0 && values[i].value != 1) { error = "bits are 0 or 1, got " + values[i].literal; return std::nullopt; }
            if (bitReg) out[i] = uint8_t(values[i].value);
            else out[i / 8] |= uint8_t(uint8_t(values[i].value) << (i % 8));
        }
        return out;
    }
    std::vector<std::string> texts;
    for (const auto& v : values) {
        if (t.format == TagFormat::floating) {
            const double raw = (v.value - t.offset) / t.scale;
            if (!std::isfinite(raw) || (n != 8 && std::fabs(raw) > FLT_MAX)) { error = v.literal + " does not fit"; return std::nullopt; }
            char buf[40];
            std::snprintf(buf, sizeof buf, "%.17g", raw);
            texts.push_back(buf);
            continue;
        }
        auto text = IntegerText(t, v, error);
        if (!text) return std::nullopt;
        if (t.format != TagFormat::signedInt && (*text)[0] == '-') { error = v.literal + " does not fit"; return std::nullopt; }
        // EncodeValues takes the unsigned range for positive numbers; a signed
        // tag does not, unless the number is hex (raw bits: 0xFFFE is -2).
        if (t.format == TagFormat::signedInt && !IsHex(v) && (*text)[0] != '-' && (*text)[0] != '0' &&
            std::strtoull(text->c_str(), nullptr, 10) >= (1ull << (n * 8 - 1))) {
            error = v.literal + " does not fit";
            return std::nullopt;
        }
        texts.push_back(std::move(*text));
    }
    const auto fmt = t.format == TagFormat::floating ? zulctl::ValueFormat::floating
                     : t.format == TagFormat::signedInt ? zulctl::ValueFormat::signedInt
                                                        : zulctl::ValueFormat::unsignedInt;
    auto bytes = zulctl::EncodeValues(texts, n, fmt, error);
    if (bytes && bytes->size() != size_t(zul::GetRegBuffLen(t.reg))) {
        error = "values do not fill the register";
        return std::nullopt;
    }
    return bytes;
}

std::string JsonString(std::string_view text) {
    // Bytes that are not UTF-8 become U+FFFD.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zulmqtt
