// GNU option forms for the suite's command-line tools, on getopt_long:
// "--dir=X", "--dir X", "-dX", "-d X", grouped short flags, options before,
// between and after the operands, and "--" ending them. An argument that
// reads as a negative number ("-42", "-1.5") is an operand, so values such as
// `zulctl write REG 1 -42` keep working.
#pragma once

#include <getopt.h>

#include <cctype>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace zultools {

struct ParsedOptions {
    std::vector<std::pair<int, std::string>> options;   // getopt's code and the value ("" for a flag)
    std::vector<std::string> operands;                  // in order
    std::string error;                                  // set: the command line is wrong
};

inline bool IsNegativeNumber(const char* a) {
    const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    return a[0] == '-' && (digit(a[1]) || (a[1] == '.' && digit(a[2])));
}

// `shortopts` as for getopt ("d:hV"); `longopts` ends with a zero entry.
inline ParsedOptions ParseOptions(int argc, char** argv, const char* shortopts, const option* longopts) {
    ParsedOptions p;
    // "+": stop at each operand, which is taken here; ":": report a missing value apart.
    const std::string optstring = std::string("+:") + shortopts;
    opterr = 0;
    optind = 1;
    while (optind < argc) {
        const char* a = argv[optind];
        if (std::strcmp(a, "--") == 0) {
            for (int i = optind + 1; i < argc; ++i) p.operands.emplace_back(argv[i]);
            break;
        }
        if (a[0] != '-' || a[1] == '\0' || IsNegativeNumber(a)) {
            p.operands.emplace_back(a);
            ++optind;
            continue;
        }
        const int before = optind;
        optopt = 0;
        const int c = getopt_long(argc, argv, optstring.c_str(), longopts, nullptr);
        if (c == '?') {
            // A short option inside a group is named alone.
            const bool isShort = optopt != 0 && argv[before][1] != '-';
            p.error = "unknown option " + (isShort ? std::string("-") + char(optopt) : std::string(argv[before]));
            return p;
        }
        if (c == ':') {
            p.error = std::string("missing value for ") + argv[before];
            return p;
        }
        if (c == -1) {   // cannot happen for an argument starting with '-'; never loop
            ++optind;
            continue;
        }
        p.options.emplace_back(c, optarg ? optarg : "");
    }
    return p;
}

}  // namespace zultools
