#pragma once
// What qmtools-cli tells its user while it works, in two forms: text for a
// person (one panel: as it always was; several: one line per event, each with
// its panel's port, and a summary table), or one JSON object per line for
// production scripts (--json). Workers of several panels report at once: every
// reporter is thread-safe.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "panelselect.h"
#include "progress.h"

namespace qmtools {

// How one image went on one panel.
struct ImageResult {
    std::string panel;  // port, or empty when the first panel that opens was taken
    std::string image;  // logo, kernel, rootfs, boot
    std::string file;
    int status = 0;       // the program's exit status for it (0: success)
    double seconds = 0;
    std::uint64_t bytes = 0;  // sent (the file's size on success)
};

// The word for an exit status in JSON and in the summary: ok, usage, link, identify, file, transfer, ...
const char* ExitKind(int status);

class CReporter {
public:
    virtual ~CReporter() = default;
    virtual void Panel(const PanelEntry& panel) = 0;  // a panel found
    virtual void ImageStarted(const std::string& panel, const std::string& image, const std::string& file,
                              std::uint64_t size) = 0;
    virtual void Progress(const std::string& panel, const std::string& image, const std::string& caption,
                          int position, int total) = 0;
    virtual void Retry(const std::string& panel, const std::string& image, int packet, int attempt) = 0;
    virtual void Log(const std::string& panel, const std::string& line) = 0;
    virtual void Error(const std::string& panel, const std::string& message) = 0;
    // resultLine: the protocol's result caption ("Download k success! "), may be empty.
    virtual void ImageDone(const ImageResult& result, const std::string& resultLine) = 0;
    virtual void Summary(const std::vector<ImageResult>& results, int panels, int status) = 0;
};

// Text. single: the one-panel form with the progress bar on a terminal.
std::unique_ptr<CReporter> MakeTextReporter(std::FILE* out, bool terminal, bool single);
// One JSON object per line; progress at most every 100 ms per panel.
std::unique_ptr<CReporter> MakeJsonReporter(std::FILE* out, std::function<ProgressPrinter::Clock::time_point()> now =
                                                                   ProgressPrinter::Clock::now);

// A JSON string literal, quotes included.
std::string JsonString(const std::string& text);

}  // namespace qmtools
