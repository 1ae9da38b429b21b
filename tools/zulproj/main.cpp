// zulproj: writes and reads the compiled project file "vavov.bin" of zul.
//   zulproj build DESCRIPTION OUT   writes OUT from a TOML description
//   zulproj dump FILE               prints what zul reads from FILE
#include "projectdesc.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

namespace {

int Usage() {
    std::cerr << "usage: zulproj build DESCRIPTION OUT\n"
                 "       zulproj dump FILE\n";
    return 2;
}

int Build(const std::string& descPath, const std::string& outPath) {
    std::ifstream in(descPath, std::ios::binary);
    if (!in) {
        std::cerr << "zulproj: cannot read " << descPath << "\n";
        return 1;
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    zul::ProjectDesc desc;
    std::string error;
    if (!zulproj::ParseDescription(text, descPath, desc, error)) {
        std::cerr << "zulproj: " << error << "\n";
        return 1;
    }
    const std::vector<uint8_t> image = zul::BuildProjectImage(desc);
    // Written beside the target and renamed over it, so a failed write never
    // leaves a half project file where zul looks for one.
    const std::string tmp = outPath + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        out.flush();
        if (!out) {
            std::cerr << "zulproj: cannot write " << tmp << "\n";
            std::remove(tmp.c_str());
            return 1;
        }
    }
    if (std::rename(tmp.c_str(), outPath.c_str()) != 0) {
        std::cerr << "zulproj: cannot write " << outPath << "\n";
        std::remove(tmp.c_str());
        return 1;
    }
    std::cout << outPath << ": " << desc.segments.size() << " ports, " << desc.registers.size() << " registers, "
              << image.size() << " bytes\n";
    return 0;
}

int Dump(const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) {
        std::cerr << "zulproj: cannot read " << path << "\n";
        return 1;
    }
    zul::ByteSource src(f.get());
    return zulproj::DumpProject(src, std::cout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "build" && argc == 4) return Build(argv[2], argv[3]);
    if (cmd == "dump" && argc == 3) return Dump(argv[2]);
    return Usage();
}
