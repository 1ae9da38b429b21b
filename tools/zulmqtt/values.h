// A tag's value as JSON: register bytes to the published text, and the
// payload of a `set` message back to register bytes.
#pragma once

#include "config.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zulmqtt {

struct Decoded {
    std::string json;              // a number, a "0x.." string (hex) or an array of them; null for NaN
    std::vector<double> numbers;   // the same values as numbers, for the deadband
};
Decoded DecodeTag(const TagConfig& t, const std::vector<uint8_t>& bytes);

// One number of a set payload: its literal (a JSON number, or the digits of
// a "0x.." string) and its value.
struct SetNumber {
    std::string literal;
    double value = 0;
};
// A JSON number, true/false, a "0x.." string, or an array of them.
std::optional<std::vector<SetNumber>> ParseSetPayload(std::string_view payload, std::string& error);
// The register bytes of a set, scaled back; nullopt when it does not fit.
std::optional<std::vector<uint8_t>> EncodeTag(const TagConfig& t, const std::vector<SetNumber>& values, std::string& error);

// `text` as a JSON string literal, quotes included; bytes that are not UTF-8 become \u00XX.
std::string JsonString(std::string_view text);

}  // namespace zulmqtt
