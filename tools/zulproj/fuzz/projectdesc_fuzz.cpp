// Any text: parsing never crashes; a description that parses builds a file
// whose dump parses back to the very same file.
#include "projectdesc.h"

#include <cstdlib>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    zul::ProjectDesc desc;
    std::string error;
    if (!zulproj::ParseDescription(text, "fuzz", desc, error)) return 0;
    if (desc.segments.size() + desc.registers.size() > 4096) return 0;
    const std::vector<uint8_t> image = zul::BuildProjectImage(desc);
    std::ostringstream dump;
    if (zulproj::DumpProject(zul::ByteSource(image), dump) != 0) std::abort();
    zul::ProjectDesc again;
    if (!zulproj::ParseDescription(dump.str(), "dump", again, error)) std::abort();
    if (zul::BuildProjectImage(again) != image) std::abort();
    return 0;
}
