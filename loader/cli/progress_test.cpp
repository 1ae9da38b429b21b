/*
 * Checks the formatted texts and both output forms of the printer against expected strings.
 * Capture runs a sequence of printer calls on a captured stream and returns what was written, with
 * a simulated clock so that timing does not depend on the machine.
 */
#include "progress.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testing/hosttest.h"

using namespace qmtools;

namespace {

TEST(ProgressText, BarPercentRateAndTimeLeft)
{
    EXPECT_EQ(FormatProgress(45, 100, 1.5 * 1024 * 1024, 12, 20), "[#########...........]  45%  1.5 MiB/s  0:12 left");
    EXPECT_EQ(FormatProgress(0, 0, 0, NAN, 4), "[....]   0%  0 B/s  --:-- left");
    EXPECT_EQ(FormatProgress(7, 7, 2048, 0, 4), "[####] 100%  2.0 KiB/s  0:00 left");
    EXPECT_EQ(FormatDuration(3725), "1:02:05");
}

std::string Capture(bool terminal, const std::function<void(ProgressPrinter&)>& body)
{
    testing_host::CapturedStream captured;
    std::FILE* out = captured.get();
    auto t = ProgressPrinter::Clock::time_point{};
    {
        // Each reading moves the clock on by 500 ms, beyond the 100 ms redraw limit, so no bar
        // update is skipped.
        ProgressPrinter printer(out, terminal, [&t] { return t += std::chrono::milliseconds(500); });
        body(printer);
    }
    return captured.Text();
}

TEST(ProgressPrinter, PlainLinesOncePerTenthWhenNotATerminal)
{
    const std::string text = Capture(false, [](ProgressPrinter& p) {
        p.Begin(1000);
        for (int i = 0; i <= 20; ++i)
            p.Progress("Download k:", i, 20);
        p.Line("Download k success! ");
        p.End();
    });
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_NE(text.find("Download k: 0% (0/20)\n"), std::string::npos);
    EXPECT_NE(text.find("Download k: 50% (10/20)\n"), std::string::npos);
    EXPECT_NE(text.find("Download k: 100% (20/20)\nDownload k success! \n"), std::string::npos);
    int lines = 0;
    for (char c : text)
        lines += c == '\n';
    // Over the 21 reports i * 10 / 20 takes the 11 values 0 to 10, and Line adds the twelfth line.
    // End writes nothing, as no bar was drawn.
    EXPECT_EQ(lines, 12);
}

TEST(ProgressPrinter, TerminalBarIsRedrawnAndLinesGoAboveIt)
{
    const std::string text = Capture(true, [](ProgressPrinter& p) {
        p.Begin(2000);
        p.Progress("Download k:", 0, 4);
        p.Progress("Download k:", 2, 4);
        p.Line("> 3 bytes: 0B 00 0B");
        p.Progress("Download k:", 4, 4);
        p.End();
    });
    EXPECT_NE(text.find("\r\033[K> 3 bytes: 0B 00 0B\n"), std::string::npos);
    // Position 2 of 4 fills half of the 30 cells, hence 15 marks.
    EXPECT_NE(text.find("[###############...............]  50%"), std::string::npos);
    EXPECT_NE(text.find("100%"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

}  // namespace
