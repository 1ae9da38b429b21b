#include "body.h"

#include <nlohmann/json.hpp>

namespace zulweb {

std::optional<std::vector<zulmqtt::SetNumber>> ParseWriteBody(std::string_view body, std::string& error) {
    if (body.size() > kMaxBodyBytes) {
        error = "the body is larger than " + std::to_string(kMaxBodyBytes) + " bytes";
        return std::nullopt;
    }
    // Depth is bounded by the value check below; the parser itself is iterative.
    const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded()) {
        error = "the body is not JSON";
        return std::nullopt;
    }
    if (!j.is_object() || j.size() != 1 || !j.contains("value")) {
        error = "the body must be a JSON object {\"value\": ...} and nothing else";
        return std::nullopt;
    }
    const nlohmann::json& v = j["value"];
    if (v.is_array())
        for (const auto& e : v)
            if (!e.is_number() && !e.is_boolean() && !e.is_string()) {
                error = "\"value\" must be a number, true/false, a \"0x..\" string or an array of them";
                return std::nullopt;
            }
    // The tag's own rules for numbers (hex strings, bounds) are the bridge's.
    return zulmqtt::ParseSetPayload(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), error);
}

}  // namespace zulweb
