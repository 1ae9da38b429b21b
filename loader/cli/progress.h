#pragma once
// How qmtools-cli shows a download: a redrawn bar on a terminal, plain lines
// otherwise. Log and trace lines are printed above the bar.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace qmtools {

// "[#########...........]  45%  1.2 MiB/s  0:12 left" for a bar of the given width.
std::string FormatProgress(int position, int total, double bytesPerSecond, double secondsLeft, int barWidth);
std::string FormatRate(double bytesPerSecond);
std::string FormatDuration(double seconds);

class ProgressPrinter {
public:
    using Clock = std::chrono::steady_clock;

    ProgressPrinter(std::FILE* out, bool terminal, std::function<Clock::time_point()> now = Clock::now);

    // Starts one image of fileSize bytes.
    void Begin(std::uint64_t fileSize);
    // A progress report of the download (position of total packets) with its caption.
    void Progress(const std::string& caption, int position, int total);
    // A line of its own (log lines, trace lines, results).
    void Line(const std::string& text);
    // Ends the bar, if one is drawn.
    void End();

private:
    void Draw(bool force);
    void ClearBar();

    std::FILE* out_;
    bool terminal_;
    std::function<Clock::time_point()> now_;
    std::uint64_t fileSize_ = 0;
    std::string caption_;
    int position_ = 0;
    int total_ = 0;
    bool barShown_ = false;
    bool started_ = false;
    Clock::time_point start_{};
    Clock::time_point lastDraw_{};
    int lastPlainTenth_ = -1;
};

}  // namespace qmtools
