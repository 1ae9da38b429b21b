/*
 * Holds the table of the four system images and the integer arithmetic behind the text progress
 * bar. ProgressPercent and FilledWidth both scale a position through ScaleToRange, which works in
 * 64 bits and clamps the result back to int. ProgressText then turns a percentage into the text to
 * draw. The functions keep no state between calls.
 */
#include "dialogcore.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace qmtools {

const std::array<SystemImage, 4> kSystemImages{{
    {SystemImageKind::Logo, 1012, 1019, 1011, L"logo", "下载LOGO", "下载LOGO成功", "下载LOGO失败",
     "User Data Files (*.logo)|*.logo||"},
    {SystemImageKind::Kernel, 1014, 1022, 1010, L"kernel", "下载内核", "下载内核完成", "下载内核失败",
     "User Data Files (*.pkg)|*.pkg||"},
    {SystemImageKind::RootFs, 1015, 1023, 1009, L"rootfs", "下载文件系统", "下载文件系统成功",
     "下载文件系统失败", "User Data Files (*.pkg)|*.pkg||"},
    {SystemImageKind::Boot, 1016, 1024, 1013, L"boot", "下载BOOT", "下载BOOT成功", "下载BOOT失败",
     "User Data Files (*.bin)|*.bin||"},
}};

const SystemImage& SystemImageOf(SystemImageKind kind)
{
    // The enumerator value is the index, so the table rows must stay in the order Logo, Kernel,
    // RootFs, Boot.
    return kSystemImages[static_cast<std::size_t>(kind)];
}

namespace {

int ClampToInt(std::int64_t value)
{
    return static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX));
}

// value * (position - lower) / (upper - lower), truncated towards zero, without
// overflow for any 32-bit inputs. Needs lower != upper.
int ScaleToRange(std::int64_t value, int position, int lower, int upper)
{
    const std::int64_t span = std::int64_t{upper} - lower;
    const std::int64_t offset = std::int64_t{position} - lower;
    // |value| stays below 2^31 here, |offset| below 2^32: the product fits.
    return ClampToInt(value * offset / span);
}

}  // namespace

int ProgressPercent(int position, int lower, int upper)
{
    return ScaleToRange(100, position, lower, upper);
}

std::wstring ProgressText(const std::wstring& caption, int percent)
{
    // Only the upper end is capped: 130 becomes "100%", while -5 after a caption stays "-5%".
    const std::wstring shown = std::to_wstring(std::min(percent, 100)) + L"%";
    if (!caption.empty())
        return percent != 0 ? caption + shown : caption;
    return percent > 0 ? shown : std::wstring();
}

int FilledWidth(int clientWidth, int position, int lower, int upper)
{
    // Leaves before ScaleToRange would divide by a zero span.
    if (upper == lower)
        return -1;
    return ScaleToRange(clientWidth, position, lower, upper);
}

}  // namespace qmtools
