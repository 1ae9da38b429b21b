// Drives QMTools.exe through its control numbers, as a technician would, on
// the simulated panel: captions, a whole download, every failure's message
// box, and the exit button during a transfer. Needs a display (Wine on Xvfb).
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "dialogcore.h"
#include "dialogdriver.h"
#include "testing/hosttest.h"
#include "wiretext.h"

using namespace qmtools;
using namespace qmtools::driver;
using namespace std::chrono_literals;

namespace {

// The tables hold UTF-8 text and the windows give wide text, so expected strings are converted
// here before they are compared.
std::wstring W(const char* utf8) { return Utf8ToWide(utf8); }

// Each test starts the program itself, because the arguments choose how the simulated panel
// behaves; the folder is made afresh for each test and holds its image files.
struct Dialog : testing::Test {
    std::filesystem::path dir = testing_host::MakeTempFolder("qmtools_dialog_");
    std::unique_ptr<CDialogProcess> process;
    HWND dialog = nullptr;

    // The process object goes before the folder, since Windows does not normally let a file be
    // deleted while a program has it open.
    void TearDown() override { process.reset(); std::filesystem::remove_all(dir); }

    void Start(const std::wstring& arguments)
    {
        process = std::make_unique<CDialogProcess>(arguments);
        ASSERT_TRUE(process->Started());
        dialog = WaitForTopWindow(process->Id(), L"Brevant 4.2", 30s);
        ASSERT_NE(dialog, nullptr) << "no dialog window";
    }
    // Writes size bytes of a pattern that repeats only after 256 bytes (3, 10, 17, ...), replacing
    // a file of the same name. The stream closes on return, so the whole file is written before
    // the dialog is given its path.
    std::wstring Image(const char* name, std::size_t size)
    {
        const auto path = dir / name;
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i)
            out.put(static_cast<char>(i * 7 + 3));
        return path.wstring();
    }
    std::wstring Bar() const { return ControlText(dialog, kProgressBar); }
    bool BarShows(const std::wstring& text, std::chrono::milliseconds limit) const
    {
        return WaitFor([&] { return Bar() == text; }, limit);
    }
};

TEST_F(Dialog, ControlsCarryTheirNumbersAndCaptions)
{
    Start(L"--simulate");
    struct Case {
        int id;
        const char* caption;
    };
    const Case cases[] = {
        {1028, "USB"},         {1012, "选择LOGO"},  {1011, "下载LOGO"},     {1014, "选择内核"},
        {1010, "下载内核"},    {1015, "选择文件系统"}, {1009, "下载文件系统"}, {1016, "选择BOOT"},
        {1013, "下载BOOT"},    {1031, "退出"},       {1019, ""},             {1022, ""},
        {1023, ""},            {1024, ""},           {1050, ""},
    };
    for (const auto& c : cases) {
        ASSERT_NE(::GetDlgItem(dialog, c.id), nullptr) << c.id;
        EXPECT_EQ(ControlText(dialog, c.id), W(c.caption)) << c.id;
    }
    EXPECT_EQ(::SendMessageW(::GetDlgItem(dialog, kUsbRadio), BM_GETCHECK, 0, 0), BST_CHECKED);
    // A read-only edit field refuses typing but still takes text set by a program, which is how
    // the other tests fill in the path.
    for (const SystemImage& image : kSystemImages)
        EXPECT_NE(::GetWindowLongW(::GetDlgItem(dialog, image.pathField), GWL_STYLE) & ES_READONLY, 0) << image.pathField;
    // The tab order of the template.
    const int tabOrder[] = {1009, 1010, 1011, 1013, 1012, 1014, 1015, 1016, 1019, 1022, 1023, 1024, 1031};
    // Null asks for the first tab stop, and each later call starts from the control just found, so
    // one control out of place fails the check.
    HWND control = ::GetNextDlgTabItem(dialog, nullptr, FALSE);
    for (int id : tabOrder) {
        EXPECT_EQ(::GetDlgCtrlID(control), id);
        control = ::GetNextDlgTabItem(dialog, control, FALSE);
    }
}

TEST_F(Dialog, EveryKindDownloadsAndEndsWithItsSuccessText)
{
    Start(L"--simulate=delay=1");
    for (const SystemImage& image : kSystemImages) {
        SetControlText(dialog, image.pathField, Image("image.bin", 30000));
        Click(dialog, image.startButton);
        // The bar shows the transfer's caption with its percentage on the way.
        std::set<std::wstring> seen;
        // Polling collects each bar text it catches; the set is examined only after the success
        // text has appeared.
        const bool done = WaitFor(
            [&] {
                seen.insert(Bar());
                return Bar() == W(image.successText);
            },
            60s);
        ASSERT_TRUE(done) << image.startButton << " shows " << WideToUtf8(Bar());
        EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::wstring& s) { return s.starts_with(L"Download image.bin:"); }))
            << image.startButton;
        // Read without waiting: the fill must be back at 0 by the time the success text is seen.
        EXPECT_EQ(ProgressPosition(dialog, kProgressBar), 0);
        EXPECT_EQ(FindTopWindow(process->Id(), W(kWorkerMessageCaption)), nullptr) << "no message box on success";
    }
    // The loop takes its expected texts from the image table; this line holds one of them to a
    // literal.
    EXPECT_EQ(W(SystemImageOf(SystemImageKind::Kernel).successText), L"下载内核完成");
}

TEST_F(Dialog, FailuresShowTheirMessageBoxAndTheBarSaysSo)
{
    struct Case {
        const wchar_t* simulate;
        bool withPath;
        const char* message;
        const char* bar;  // after the box; null: the bar is left alone
    };
    const SystemImage& kernel = SystemImageOf(SystemImageKind::Kernel);
    const Case cases[] = {
        {L"--simulate=absent", true, kLinkFailedText, nullptr},
        {L"--simulate=badcode:1", true, kIdentifyFailedText, nullptr},
        {L"--simulate=noreply:2", true, kIdentifyFailedText, nullptr},
        {L"--simulate=nak:12", true, kernel.failureText, kernel.failureText},
        {L"--simulate=nak:10", true, kernel.failureText, kernel.failureText},
    };
    for (const auto& c : cases) {
        Start(c.simulate);
        if (c.withPath)
            SetControlText(dialog, kernel.pathField, Image("zImage", 3000));
        Click(dialog, kernel.startButton);
        HWND box = WaitForTopWindow(process->Id(), W(kWorkerMessageCaption), 30s);
        ASSERT_NE(box, nullptr) << WideToUtf8(c.simulate);
        EXPECT_EQ(MessageBoxText(box), W(c.message)) << WideToUtf8(c.simulate);
        // Checked while the box is still open, so the failure text has to reach the bar before OK
        // is pressed.
        if (c.bar != nullptr) {
            EXPECT_EQ(Bar(), W(c.bar)) << WideToUtf8(c.simulate);
        }
        ::PostMessageW(box, WM_COMMAND, IDOK, 0);
        EXPECT_TRUE(WaitFor([&] { return !::IsWindow(box); }, 10s));
        // Ended here because Start creates the new process before its assignment would destroy the
        // old one.
        process.reset();
    }
}

TEST_F(Dialog, AnEmptyPathFieldStillIdentifiesThenFailsOnTheFile)
{
    Start(L"--simulate");
    const SystemImage& logo = SystemImageOf(SystemImageKind::Logo);
    Click(dialog, logo.startButton);
    // The file's own message first, then the kind's failure.
    HWND fileBox = WaitForTopWindow(process->Id(), L"QMTools", 30s);
    ASSERT_NE(fileBox, nullptr);
    EXPECT_TRUE(MessageBoxText(fileBox).starts_with(L"Cannot use the file")) << WideToUtf8(MessageBoxText(fileBox));
    ::PostMessageW(fileBox, WM_COMMAND, IDOK, 0);
    // The two boxes are told apart by their captions; this one is looked for only after OK has
    // been posted to the first.
    HWND box = WaitForTopWindow(process->Id(), W(kWorkerMessageCaption), 30s);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(MessageBoxText(box), W(logo.failureText));
    EXPECT_EQ(Bar(), W(logo.failureText));
    ::PostMessageW(box, WM_COMMAND, IDOK, 0);
}

TEST_F(Dialog, ExitDuringATransferEndsTheProgramAtOnceWithStatusZero)
{
    // A larger delay and file than in the download test keep the transfer running long enough for
    // the exit click to fall inside it.
    Start(L"--simulate=delay=50");
    const SystemImage& rootfs = SystemImageOf(SystemImageKind::RootFs);
    SetControlText(dialog, rootfs.pathField, Image("rootfs.pkg", 200000));
    Click(dialog, rootfs.startButton);
    // The click has to come after the transfer has begun, or the test would only show an idle
    // dialog closing.
    ASSERT_TRUE(WaitFor([&] { return Bar().starts_with(L"Download rootfs.pkg:"); }, 30s)) << WideToUtf8(Bar());
    Click(dialog, kExitButton);
    EXPECT_EQ(process->ExitStatus(10s), 0);
}

}  // namespace
