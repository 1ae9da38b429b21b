/*
 * Turns packet counts into a progress display: a bar redrawn in place, or plain lines at each new
 * tenth. Begin resets the state for one image, Progress stores the latest caption and counts, and
 * Draw derives speed and time left from them. Line and End use barShown_ to tell whether the
 * cursor stands on a bar. Nothing here locks, so calls on one printer must be serialised by its
 * caller.
 */
#include "progress.h"

#include <algorithm>
#include <cmath>

namespace qmtools {

std::string FormatRate(double bytesPerSecond)
{
    char text[32];
    if (bytesPerSecond >= 1024.0 * 1024.0)
        std::snprintf(text, sizeof text, "%.1f MiB/s", bytesPerSecond / (1024.0 * 1024.0));
    else if (bytesPerSecond >= 1024.0)
        std::snprintf(text, sizeof text, "%.1f KiB/s", bytesPerSecond / 1024.0);
    else
        std::snprintf(text, sizeof text, "%.0f B/s", bytesPerSecond < 0 ? 0.0 : bytesPerSecond);
    return text;
}

std::string FormatDuration(double seconds)
{
    // Draw passes NAN while it has no rate, and the cast below needs a finite value.
    if (!std::isfinite(seconds) || seconds < 0)
        return "--:--";
    // Rounding before the split lets a carry reach the minutes: 59.6 becomes 60 and prints as
    // 1:00.
    const auto total = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    return text;
}

std::string FormatProgress(int position, int total, double bytesPerSecond, double secondsLeft, int barWidth)
{
    // The clamp keeps filled between 0 and barWidth, so neither repeat count below goes negative
    // as long as barWidth is not.
    const double fraction = total > 0 ? std::clamp(static_cast<double>(position) / total, 0.0, 1.0) : 0.0;
    const int filled = static_cast<int>(fraction * barWidth);
    std::string bar = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                      std::string(static_cast<std::size_t>(barWidth - filled), '.') + "]";
    char tail[96];
    std::snprintf(tail, sizeof tail, " %3d%%  %s  %s left", static_cast<int>(fraction * 100.0),
                  FormatRate(bytesPerSecond).c_str(), FormatDuration(secondsLeft).c_str());
    return bar + tail;
}

ProgressPrinter::ProgressPrinter(std::FILE* out, bool terminal, std::function<Clock::time_point()> now)
    : out_(out), terminal_(terminal), now_(std::move(now))
{
}

void ProgressPrinter::Begin(std::uint64_t fileSize)
{
    // Has to precede the resets, because End redraws an open bar from the old caption and counts.
    End();
    fileSize_ = fileSize;
    caption_.clear();
    position_ = total_ = 0;
    started_ = false;
    lastPlainTenth_ = -1;
}

void ProgressPrinter::Progress(const std::string& caption, int position, int total)
{
    // Timing starts at the first report with a usable total, so a wait after Begin does not lower
    // the rate.
    if (!started_ && total > 0) {
        started_ = true;
        start_ = now_();
    }
    caption_ = caption;
    position_ = position;
    total_ = total;
    if (total <= 0)
        return;
    if (terminal_) {
        Draw(position >= total);
    } else {
        // Plain lines: one per tenth of the way.
        const int tenth = static_cast<int>(static_cast<long long>(position) * 10 / total);
        if (tenth != lastPlainTenth_) {
            lastPlainTenth_ = tenth;
            std::fprintf(out_, "%s %d%% (%d/%d)\n", caption_.c_str(), tenth * 10, position, total);
            std::fflush(out_);
        }
    }
}

void ProgressPrinter::Line(const std::string& text)
{
    ClearBar();
    std::fprintf(out_, "%s\n", text.c_str());
    if (terminal_ && total_ > 0)
        Draw(true);
    std::fflush(out_);
}

void ProgressPrinter::End()
{
    if (barShown_) {
        Draw(true);
        std::fputc('\n', out_);
        barShown_ = false;
        std::fflush(out_);
    }
    // Without a total, a later Line prints its text and does not bring the finished bar back.
    total_ = 0;
}

void ProgressPrinter::ClearBar()
{
    if (barShown_) {
        std::fputs("\r\033[K", out_);
        barShown_ = false;
    }
}

void ProgressPrinter::Draw(bool force)
{
    const auto now = now_();
    if (!force && barShown_ && now - lastDraw_ < std::chrono::milliseconds(100))
        return;
    lastDraw_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double done = total_ > 0 ? static_cast<double>(fileSize_) * position_ / total_ : 0.0;
    // The rate is the average since start_: 1000 of 2000 bytes after 1 s gives 1000 B/s and 1 s
    // left.
    const double rate = seconds > 0 ? done / seconds : 0.0;
    const double left = rate > 0 ? (static_cast<double>(fileSize_) - done) / rate : NAN;
    std::fprintf(out_, "\r\033[K%s %s", caption_.c_str(), FormatProgress(position_, total_, rate, left, 30).c_str());
    std::fflush(out_);
    barShown_ = true;
}

}  // namespace qmtools
