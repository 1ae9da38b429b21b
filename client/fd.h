// A descriptor closed with its owner (shared with the server: zul/fd.h).
#pragma once

#include <zul/fd.h>

namespace zulctl {

using Fd = zul::Fd;

}  // namespace zulctl
