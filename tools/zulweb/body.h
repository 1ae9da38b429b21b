// The body of a write request, {"value": V}: V is a number, true/false, a
// "0x.." string, or an array of them, one per element of the tag.
#pragma once

#include "values.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zulweb {

constexpr size_t kMaxBodyBytes = 256 * 1024;   // the largest tag's bits written as "0," each, with room

std::optional<std::vector<zulmqtt::SetNumber>> ParseWriteBody(std::string_view body, std::string& error);

}  // namespace zulweb
