// Cross builds run their tests under an emulator (qemu-user, without binfmt):
// a program that a test starts is a target program too, so it is started
// through the same emulator. PANEL_TEST_EMULATOR is defined by such builds.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace zul::testing {

// The emulator's command words; empty in a native build.
inline std::vector<std::string> EmulatorWords() {
    std::vector<std::string> words;
#ifdef PANEL_TEST_EMULATOR
    std::istringstream in(PANEL_TEST_EMULATOR);
    for (std::string w; in >> w;) words.push_back(w);
#endif
    return words;
}

// `argv` (a program and its arguments) as the command line that runs it here.
inline std::vector<std::string> ThroughEmulator(const std::vector<std::string>& argv) {
    std::vector<std::string> out = EmulatorWords();
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

// The same as a prefix of a shell command ("" or "qemu-arm -L / ").
inline std::string EmulatorPrefix() {
    std::string prefix;
    for (const std::string& w : EmulatorWords()) prefix += w + " ";
    return prefix;
}

}  // namespace zul::testing
