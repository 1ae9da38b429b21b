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
// The picture replaces OUTPUT.png atomically; an OUTPUT that is not a regular
// file (a device node, a FIFO, a symlink) is refused.
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

// The picture goes to a regular file or a new one, never over a device node,
// a FIFO or through a symlink; empty when it may be written.
std::string RefusedOutput(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? "" : std::strerror(errno);
    return S_ISREG(st.st_mode) ? "" : "it exists and is not a regular file; choose another name";
}

// Written to a temporary file beside the target (created exclusively, so a
// symlink planted there is not followed), then renamed over it.
bool SaveAtomically(const QPixmap& picture, const QString& output)
{
    if (!RefusedOutput(output.toStdString()).empty())
        return false;
    QSaveFile file(output);
    return file.open(QIODevice::WriteOnly) && picture.save(&file, "PNG") && file.commit();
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
    if (const std::string why = RefusedOutput(args[2]); !why.empty()) {
        std::fprintf(stderr, "qmtools-screenshot: %s: %s\n", args[2].c_str(), why.c_str());
        return 2;
    }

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
        if (!SaveAtomically(Picture(page), output)) {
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
