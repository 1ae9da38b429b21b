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

// Results of a write that zul never saw (zul's own results are 0 and up):
// the same numbers over MQTT and in the web console.
enum WriteRefusal : int {
    kUnknownTag = -1,
    kNotWritable = -2,
    kBadPayload = -3,    // the set payload (or request body) is not understood
    kDoesNotFit = -4,    // the value does not fit the register
    kBusy = -5,          // other writes are waiting
    kNoAnswer = -6,      // zul is not there or did not answer
    kRetainedSet = -7,   // MQTT: a retained set is not acted on
};

// `text` as a JSON string literal, quotes included; bytes that are not UTF-8 become \u00XX.
std::string JsonString(std::string_view text);

}  // namespace zulmqtt
