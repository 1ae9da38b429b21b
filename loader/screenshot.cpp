// qmtools-screenshot: photographs the QMTools dialog while it downloads.
//
//   qmtools-screenshot [link options] IMAGE_DIR OUTPUT.png
//
// Runs the real dialog (normally against the simulated panel, e.g. with
// --simulate=delay=2 so that the transfer can be watched), picks the four
// images in IMAGE_DIR (start.logo, kernel.pkg, rootfs.pkg, u-boot.bin) as a
// user would with the chooser, starts the kernel download, takes a picture of
// the window once the bar is past 40 % and then leaves through "退出".
// Driving the dialog from inside keeps the picture free of timing guesses.
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <string>
#include <vector>

#include "linkoptions.h"
#include "systempage.h"
#include "textprogressctrl.h"

using namespace qmtools;

namespace {

constexpr int kShotAtPercent = 40;
constexpr int kGiveUpAfterMs = 120000;

const char* const kImageFiles[] = {"start.logo", "kernel.pkg", "rootfs.pkg", "u-boot.bin"};

void Press(CSystemPage& page, int number)
{
    if (auto* button = page.findChild<QPushButton*>(QString::number(number)))
        button->click();
}

// The window as the screen shows it; the widget's own rendering where the
// platform cannot read the screen back.
QPixmap Picture(CSystemPage& page)
{
    if (QScreen* screen = page.screen()) {
        QPixmap shot = screen->grabWindow(page.winId());
        if (!shot.isNull())
            return shot;
    }
    return page.grab();
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv, argv + argc);
    LinkOptions options;
    std::string error;
    if (!TakeLinkOptions(args, options, error) || args.size() != 3) {
        std::fprintf(stderr, "usage: qmtools-screenshot [link options] IMAGE_DIR OUTPUT.png\n%s\n", error.c_str());
        return 2;
    }
    const QDir images(QString::fromStdString(args[1]));
    const QString output = QString::fromStdString(args[2]);

    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("QMTools"));
    const LinkSetup links = ApplyLinkOptions(options);

    CSystemPage page;
    page.SetUsbTransports(links.transports);
    std::size_t next = 0;
    page.SetFileChooser([&](QWidget*, const QString&) -> std::optional<QString> {
        return images.absoluteFilePath(QString::fromLatin1(kImageFiles[next++ % std::size(kImageFiles)]));
    });
    page.show();

    for (const SystemImage& image : kSystemImages)
        Press(page, image.chooseButton);
    Press(page, SystemImageOf(SystemImageKind::Kernel).startButton);

    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &page, [&] {
        const CTextProgressCtrl* bar = page.ProgressBar();
        int lower = 0;
        int upper = 0;
        bar->GetRange(lower, upper);
        if (upper <= 1 || ProgressPercent(bar->GetPos(), lower, upper) < kShotAtPercent)
            return;
        watch.stop();
        if (!Picture(page).save(output)) {
            std::fprintf(stderr, "qmtools-screenshot: cannot write %s\n", qPrintable(output));
            std::_Exit(1);
        }
        Press(page, 1031);  // "退出" ends the process, transfer and all
    });
    watch.start(10);
    QTimer::singleShot(kGiveUpAfterMs, &page, [] {
        std::fprintf(stderr, "qmtools-screenshot: the download never got to %d%%\n", kShotAtPercent);
        std::_Exit(1);
    });
    return app.exec();
}
