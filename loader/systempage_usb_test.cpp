// The dialog's download worker over the real libusb path, to a panel emulated
// at the kernel's USB interface (umockdev). Runs under umockdev-wrapper.
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "guitestmain.h"
#include "libusbtransport.h"
#include "systempage.h"
#include "testing/usbemulator.h"
#include "textprogressctrl.h"

using namespace qmtools;

class SystemPageUsbTest : public QObject {
    Q_OBJECT

private slots:
    void kernelDownloadThroughLibusb()
    {
        std::string why;
        // Where the emulated bus cannot run, the test is skipped with the reason given, so a
        // machine without it reports no failure.
        if (!CEmulatedUsbBus::Available(why))
            QSKIP(why.c_str());
        CEmulatedUsbBus bus;
        CEmulatedUsbBus::PanelSetup setup;
        setup.port = "1-4.1";
        setup.sim.realTime = false;
        auto panel = bus.Plug(setup);

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("kernel.pkg"));
        QByteArray content(12000, '\0');
        // The term i * 7 alone repeats its low byte every 256 bytes; i / 251 breaks that. Byte 256
        // is 1792 + 1, low byte 1, while byte 0 is 0, so a block stored at the wrong place shows
        // up in the final comparison.
        for (int i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>(i * 7 + i / 251);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        // Closing flushes the buffered bytes to disk before the worker opens the same path.
        file.close();

        CSystemPage page;
        page.SetProcessExit([](int) {});
        // Nobody is there to dismiss a box, so its text is logged and it counts as closed at once.
        page.SetMessageShower([](QWidget*, const CSystemPage::Message& m, std::function<void()> closed) {
            qWarning("message box: %s", qPrintable(m.text));
            closed();
        });
        page.SetFileChooser([&](QWidget*, const QString&) { return std::optional<QString>(path); });
        page.SetUsbTransports([] { return std::make_unique<CLibusbTransport>(kDefaultPanelUsbId); });
        const SystemImage& kernel = SystemImageOf(SystemImageKind::Kernel);
        QTest::mouseClick(page.findChild<QPushButton*>(QString::number(kernel.chooseButton)), Qt::LeftButton);
        // The spy must exist before the start button is clicked, or an early signal would be
        // missed.
        QSignalSpy finished(&page, &CSystemPage::DownloadFinished);
        QTest::mouseClick(page.findChild<QPushButton*>(QString::number(kernel.startButton)), Qt::LeftButton);
        QVERIFY(finished.wait(60000));
        QCOMPARE(finished.at(0).at(1).toBool(), true);
        // Polled, because the caption may still change after the signal has arrived.
        QTRY_COMPARE(page.ProgressBar()->GetWindowText(), QString::fromUtf8("下载内核完成"));
        const auto stored = panel->File("kernel");
        // QVERIFY leaves the test on failure, so the empty optional is not dereferenced below.
        QVERIFY(stored.has_value());
        QVERIFY(stored->verified);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(stored->content.data()), static_cast<int>(stored->content.size())),
                 content);
    }
};

QMTOOLS_QTEST_MAIN(SystemPageUsbTest)
#include "systempage_usb_test.moc"
