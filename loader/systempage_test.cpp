/*
 * Drives the system update dialog from the outside, by clicking controls found by number, and
 * checks what the user, the panel and the process would see. Apart from the filter-list test, a
 * test builds a CSystemPage, mostly inside a Harness whose recorders stand in for the file
 * chooser, the message boxes and the process exit. Runs that need a link get a simulated panel,
 * whose request counts and stored files tell how far a download came. Downloads run on a worker
 * thread, so tests wait for DownloadFinished or poll with the event loop running; a message box
 * that is held open stops the worker at a known point.
 */
#include "systempage.h"

#include <QGroupBox>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <cmath>
#include <vector>

#include "guitestmain.h"
#include "simpanel.h"
#include "textprogressctrl.h"

using namespace qmtools;

namespace {

// A simulated panel with the given faults, for the dialog's links (Harness);
// its clock is virtual, so waiting for a reply that never comes takes no time.
std::shared_ptr<CSimulatedPanel> UsePanel(const char* faults = "")
{
    std::string error;
    // Without a fault list the defaults stand and the parser is not called; a list it rejects
    // leaves this empty and ends the test run below.
    std::optional<SimOptions> options = SimOptions{};
    if (*faults != '\0')
        options = ParseSimFaults(faults, error);
    if (!options)
        qFatal("bad fault list %s: %s", faults, error.c_str());
    // Set after parsing, because the parsed options replace the whole object and an earlier
    // setting would be lost.
    options->realTime = false;
    return std::make_shared<CSimulatedPanel>(*options);
}

// Test content whose 256-byte blocks differ. The i * 7 term alone repeats every 256 bytes; i / 251
// shifts it, so byte 0 is 0 while byte 256 is 1792 + 1, which is 1 modulo 256. A block stored
// twice or in the wrong place therefore shows up in a comparison.
QByteArray Pattern(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 251);
    return bytes;
}

// The dialog with its chooser, message boxes and process exit replaced by
// recorders.
class Harness {
public:
    // Without a panel the page gets no transport factory, which is enough for tests that start no
    // download.
    explicit Harness(std::shared_ptr<CSimulatedPanel> panel = nullptr)
    {
        // The lambda holds its own reference to the panel, so the panel lives at least as long as
        // the page that connects to it. Each run connects anew to the same panel, so its request
        // counts add up over runs.
        if (panel)
            page.SetUsbTransports([panel] { return panel->Connect(); });
        page.SetFileChooser([this](QWidget* owner, const QString& filter) {
            filters.push_back(filter);
            owners.push_back(owner);
            return nextChoice;
        });
        // The worker stays blocked until closed is called. Calling it here makes a box close at
        // once; storing it keeps the box open until a test calls the stored function.
        page.SetMessageShower([this](QWidget*, const CSystemPage::Message& message, std::function<void()> closed) {
            messages.push_back(message);
            if (holdMessages)
                heldBoxes.push_back(std::move(closed));
            else
                closed();
        });
        // This returns, unlike the program's exit, so the dialog's code goes on afterwards and a
        // test can leave more than once.
        page.SetProcessExit([this](int status) { exits.push_back(status); });
    }

    // The body runs before the members are destroyed, so the page and the recorders still exist
    // while workers are released.
    ~Harness()
    {
        // Let any worker still waiting for a box finish before the dialog goes.
        holdMessages = false;
        // With holdMessages already false, a further box from a released worker is closed directly
        // and not added to heldBoxes, so the list does not change while it is walked.
        for (auto& closed : heldBoxes)
            closed();
    }

    // Controls carry their number in decimal as object name. The lookup also filters by class, so
    // asking for the wrong widget type ends the run just as a missing number does, and callers
    // need no null check.
    template <typename Widget = QWidget>
    Widget* Control(int number)
    {
        auto* widget = page.findChild<Widget*>(QString::number(number));
        if (widget == nullptr)
            qFatal("no control %d", number);
        return widget;
    }

    // The click is handled before this returns, but a worker it starts is not waited for.
    void Click(int number) { QTest::mouseClick(Control<QPushButton>(number), Qt::LeftButton); }

    void Choose(SystemImageKind kind, const QString& path)
    {
        // Must precede the click, since the chooser reads it while the click is being handled. The
        // value stays for later clicks until a test changes it.
        nextChoice = path;
        Click(SystemImageOf(kind).chooseButton);
    }

    // Presses the kind's start button and waits until its worker has finished.
    bool Download(SystemImageKind kind)
    {
        // The spy is connected before the click so that the signal cannot be missed. It takes the
        // first DownloadFinished whatever its kind, so no other download may be outstanding here.
        QSignalSpy finished(&page, &CSystemPage::DownloadFinished);
        Click(SystemImageOf(kind).startButton);
        // Waiting runs the event loop, which the worker needs to get its message boxes shown on
        // this thread. A run that shows a box while holdMessages is set would time out here.
        if (!finished.wait(60000))
            qFatal("the download did not finish");
        // The first emission's second argument is the success flag; the first argument is the
        // kind.
        return finished.at(0).at(1).toBool();
    }

    QString BarCaption() const { return page.ProgressBar()->GetWindowText(); }

    // Empty stands for a cancelled chooser, which is also the state before the first Choose.
    std::optional<QString> nextChoice;
    std::vector<QString> filters;
    std::vector<QWidget*> owners;
    std::vector<CSystemPage::Message> messages;
    bool holdMessages = false;
    // One function per open box; each may be called once and then has to be removed, because the
    // destructor calls whatever is left.
    std::vector<std::function<void()>> heldBoxes;
    std::vector<int> exits;
    CSystemPage page;  // last: goes first, while the recorders it calls still exist
};

}  // namespace

// Lets the data tables carry a SystemImageKind through addColumn and QFETCH. The macro has to
// stand outside any namespace and before the first use of the type in a table.
Q_DECLARE_METATYPE(SystemImageKind)

class SystemPageTest : public QObject {
    Q_OBJECT

private slots:
    // Runs before every test function and every data row, so each starts with an empty directory
    // and the previous one is deleted with its images.
    void init() { dir = std::make_unique<QTemporaryDir>(); }

    void controls_data();
    void controls();
    void dialogAndGroupBoxes();
    void tabOrder();
    void enterAndEscDoNothing();
    void fileFilters_data();
    void fileFilters();
    void chooserSetsPathAndCancelKeepsIt_data();
    void chooserSetsPathAndCancelKeepsIt();
    void emptyPathFailsAfterIdentification();
    void successfulDownloads_data();
    void successfulDownloads();
    void failuresBeforeTheDownload_data();
    void failuresBeforeTheDownload();
    void transferFailureShowsTheFailureText();
    void everyRunUsesUsb();
    void resultStaysVisibleAfterALogLine();
    void secondStartQueuesBehindTheRunningOne();
    void exitAndCloseBoxEndTheProcessAtOnce();
    void workerMessageBoxLeavesTheDialogUsable();

private:
    // Returns the path of a new file holding Pattern(size). The QFile is destroyed on return,
    // which flushes and closes it, so the dialog can read all bytes as soon as the caller has the
    // path.
    QString WriteImage(const QString& name, int size)
    {
        const QString path = dir->filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(Pattern(size)) != size)
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    std::unique_ptr<QTemporaryDir> dir;
};

void SystemPageTest::controls_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QRect>("units");  // position and size in dialog units

    // The class name is plain ASCII, but the captions hold Chinese text and must be read as UTF-8.
    // The number doubles as the row's name in the test report.
    const auto row = [](int number, const char* kind, const char* caption, QRect units) {
        QTest::addRow("%d", number) << number << QString::fromLatin1(kind) << QString::fromUtf8(caption) << units;
    };
    row(1028, "QRadioButton", "USB", {17, 27, 29, 10});
    row(1050, "qmtools::CTextProgressCtrl", "", {115, 24, 229, 14});
    row(1019, "QLineEdit", "", {11, 79, 204, 14});
    row(1012, "QPushButton", "选择LOGO", {227, 78, 55, 14});
    row(1011, "QPushButton", "下载LOGO", {289, 78, 55, 14});
    row(1022, "QLineEdit", "", {11, 100, 204, 14});
    row(1014, "QPushButton", "选择内核", {228, 100, 55, 14});
    row(1010, "QPushButton", "下载内核", {289, 100, 55, 14});
    row(1023, "QLineEdit", "", {11, 121, 204, 14});
    row(1015, "QPushButton", "选择文件系统", {227, 121, 55, 14});
    row(1009, "QPushButton", "下载文件系统", {289, 121, 55, 14});
    row(1024, "QLineEdit", "", {11, 143, 204, 14});
    row(1016, "QPushButton", "选择BOOT", {227, 143, 55, 14});
    row(1013, "QPushButton", "下载BOOT", {289, 142, 55, 14});
    row(1031, "QPushButton", "退出", {7, 168, 345, 41});
}

void SystemPageTest::controls()
{
    QFETCH(int, number);
    QFETCH(QString, kind);
    QFETCH(QString, caption);
    QFETCH(QRect, units);

    Harness harness;
    // Looked up as a plain QWidget so that a control of the wrong class is still found and then
    // reported by the comparison below, which wants the exact class and not a base.
    QWidget* control = harness.Control(number);
    QCOMPARE(QString::fromLatin1(control->metaObject()->className()), kind);
    // Only buttons have a caption to compare; the empty captions in the rows for the bar and the
    // path fields are not checked.
    if (auto* button = qobject_cast<QAbstractButton*>(control))
        QCOMPARE(button->text(), caption);
    if (auto* field = qobject_cast<QLineEdit*>(control)) {
        QVERIFY(field->isReadOnly());
        QVERIFY(field->hasFrame());
        QVERIFY(field->text().isEmpty());
    }

    // In proportion to the dialog's 359 x 216 units (to within rounding).
    const QSize dialog = harness.page.size();
    // Relative to the control's parent, so the proportions below hold for controls placed directly
    // in the dialog.
    const QRect at = control->geometry();
    // Compares fractions of the dialog, which makes the check independent of font and screen
    // resolution. The exit button is 345 of 359 units wide, or 0.961, so 0.951 to 0.971 of the
    // dialog's width passes. The tolerance is about 3.6 units across and 2.2 down.
    const auto near = [](int pixels, int total, int unitsValue, int unitsTotal) {
        return std::abs(double(pixels) / total - double(unitsValue) / unitsTotal) < 0.01;
    };
    QVERIFY(near(at.x(), dialog.width(), units.x(), 359));
    QVERIFY(near(at.width(), dialog.width(), units.width(), 359));
    QVERIFY(near(at.y(), dialog.height(), units.y(), 216));
    QVERIFY(near(at.height(), dialog.height(), units.height(), 216));
}

void SystemPageTest::dialogAndGroupBoxes()
{
    Harness harness;
    QCOMPARE(harness.page.windowTitle(), QStringLiteral("Brevant 4.2"));
    QVERIFY(harness.Control<QRadioButton>(1028)->isChecked());
    QStringList titles;
    for (auto* box : harness.page.findChildren<QGroupBox*>())
        titles << box->title();
    // The order counts too: findChildren follows the order in which the boxes became children of
    // the dialog.
    QCOMPARE(titles, (QStringList{QStringLiteral("通信方式"), QStringLiteral("进度"), QStringLiteral("系统更新")}));
}

void SystemPageTest::tabOrder()
{
    Harness harness;
    harness.page.show();
    // Without an active window there may be no focus widget, and the next lines use it unchecked.
    QVERIFY(QTest::qWaitForWindowActive(&harness.page));
    QStringList visited{QApplication::focusWidget()->objectName()};
    // Thirteen controls are in the chain, so the thirteenth Tab must come back to 1009, where the
    // focus began. The USB button and the progress bar are not among the stops.
    for (int i = 0; i < 13; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(visited, (QStringList{"1009", "1010", "1011", "1013", "1012", "1014", "1015", "1016", "1019", "1022",
                                   "1023", "1024", "1031", "1009"}));
}

void SystemPageTest::enterAndEscDoNothing()
{
    auto panel = UsePanel();
    Harness harness(panel);
    harness.page.show();
    QVERIFY(QTest::qWaitForWindowActive(&harness.page));
    // The hard case for Enter: a QDialog normally presses a focused auto-default button, which
    // here would start a download.
    QCOMPARE(QApplication::focusWidget(), harness.Control(1009));  // a start button has the focus
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape})
        QTest::keyClick(QApplication::focusWidget(), key);
    // Gives anything the keys may have posted a chance to run before the checks that nothing
    // happened.
    QCoreApplication::processEvents();
    QVERIFY(harness.page.isVisible());
    QVERIFY(harness.exits.empty());
    QCOMPARE(harness.page.DownloadsOutstanding(), std::size_t{0});
    QCOMPARE(panel->RequestsSeen(1), 0);
}

void SystemPageTest::fileFilters_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("qtFilter");
    // The description already names its pattern, so the pattern is not appended a second time.
    QTest::newRow("logo") << "User Data Files (*.logo)|*.logo||" << "User Data Files (*.logo)";
    // Here the patterns are added in brackets, the semicolon between them becomes a space, and the
    // two entries are joined by two semicolons.
    QTest::newRow("pattern added") << "Images|*.png;*.bmp|All|*.*||" << "Images (*.png *.bmp);;All (*.*)";
    QTest::newRow("no end bars") << "Binaries (*.bin)|*.bin" << "Binaries (*.bin)";
    QTest::newRow("empty") << "" << "";
}

void SystemPageTest::fileFilters()
{
    QFETCH(QString, list);
    QFETCH(QString, qtFilter);
    QCOMPARE(QtFileFilter(list), qtFilter);
}

void SystemPageTest::chooserSetsPathAndCancelKeepsIt_data()
{
    QTest::addColumn<SystemImageKind>("kind");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<int>("pathField");
    QTest::newRow("logo") << SystemImageKind::Logo << "User Data Files (*.logo)" << 1019;
    QTest::newRow("kernel") << SystemImageKind::Kernel << "User Data Files (*.pkg)" << 1022;
    QTest::newRow("rootfs") << SystemImageKind::RootFs << "User Data Files (*.pkg)" << 1023;
    QTest::newRow("boot") << SystemImageKind::Boot << "User Data Files (*.bin)" << 1024;
}

void SystemPageTest::chooserSetsPathAndCancelKeepsIt()
{
    QFETCH(SystemImageKind, kind);
    QFETCH(QString, filter);
    QFETCH(int, pathField);

    Harness harness;
    // The file does not exist: choosing merely stores and shows the path. The Chinese character
    // checks that names outside ASCII survive.
    const QString chosen = QStringLiteral("/images/第一.img");
    harness.Choose(kind, chosen);
    QCOMPARE(harness.filters, std::vector<QString>{filter});
    QCOMPARE(harness.owners, std::vector<QWidget*>{&harness.page});
    QCOMPARE(harness.Control<QLineEdit>(pathField)->text(), chosen);
    QCOMPARE(harness.page.ImagePath(kind), chosen);

    harness.nextChoice.reset();  // the user cancels
    harness.Click(SystemImageOf(kind).chooseButton);
    // Shows that the second click did reach the chooser, so the unchanged path is due to the
    // cancel and not to a click that was lost.
    QCOMPARE(harness.filters.size(), std::size_t{2});
    QCOMPARE(harness.Control<QLineEdit>(pathField)->text(), chosen);
    QCOMPARE(harness.page.ImagePath(kind), chosen);
    // The other kinds are untouched.
    for (const SystemImage& other : kSystemImages)
        if (other.kind != kind)
            QVERIFY(harness.Control<QLineEdit>(other.pathField)->text().isEmpty());
}

void SystemPageTest::emptyPathFailsAfterIdentification()
{
    auto panel = UsePanel();
    Harness harness(panel);
    QVERIFY(!harness.Download(SystemImageKind::Logo));

    // Commands 1 and 2 were each sent once although no file was chosen, so the panel is identified
    // before the file is looked at; command 10, which would begin the transfer, is not reached.
    QCOMPARE(panel->RequestsSeen(1), 1);
    QCOMPARE(panel->RequestsSeen(2), 1);
    QCOMPARE(panel->RequestsSeen(10), 0);
    QCOMPARE(harness.BarCaption(), QStringLiteral("下载LOGO失败"));
    // The file's own error first, then the kind's failure text.
    QCOMPARE(harness.messages.size(), std::size_t{2});
    QCOMPARE(harness.messages[0].icon, QMessageBox::Warning);
    QCOMPARE(harness.messages[1].text, QStringLiteral("下载LOGO失败"));
    QCOMPARE(harness.messages[1].caption, QStringLiteral("Brevant4"));
    QCOMPARE(harness.messages[1].icon, QMessageBox::NoIcon);
}

void SystemPageTest::successfulDownloads_data()
{
    QTest::addColumn<SystemImageKind>("kind");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("successText");
    QTest::newRow("logo") << SystemImageKind::Logo << "start.logo" << "下载LOGO成功";
    // The kernel's text ends in 完成 where the other three end in 成功, so the texts cannot be built
    // from one common ending.
    QTest::newRow("kernel") << SystemImageKind::Kernel << "kernel.pkg" << "下载内核完成";
    QTest::newRow("rootfs") << SystemImageKind::RootFs << "rootfs.pkg" << "下载文件系统成功";
    QTest::newRow("boot") << SystemImageKind::Boot << "u-boot.bin" << "下载BOOT成功";
}

void SystemPageTest::successfulDownloads()
{
    QFETCH(SystemImageKind, kind);
    QFETCH(QString, fileName);
    QFETCH(QString, successText);

    auto panel = UsePanel();
    Harness harness(panel);
    const QString path = WriteImage(fileName, 1000);  // two packets on USB
    harness.Choose(kind, path);

    // Record what the bar shows each time it paints.
    struct Shown {
        QString caption;
        int lower, upper;
    };
    std::vector<Shown> shown;
    CTextProgressCtrl* bar = harness.page.ProgressBar();
    // The bar gets paint events only while it is visible.
    harness.page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&harness.page));
    class Recorder : public QObject {
    public:
        Recorder(CTextProgressCtrl* bar, std::vector<Shown>& shown) : bar_(bar), shown_(shown) {}
        // Runs before the bar handles the event and so records the state about to be drawn.
        // Returning false passes the event on, so the bar still paints itself.
        bool eventFilter(QObject*, QEvent* event) override
        {
            if (event->type() == QEvent::Paint) {
                Shown now{bar_->GetWindowText(), 0, 0};
                bar_->GetRange(now.lower, now.upper);
                shown_.push_back(now);
            }
            return false;
        }
        CTextProgressCtrl* bar_;
        std::vector<Shown>& shown_;
    } recorder(bar, shown);
    bar->installEventFilter(&recorder);

    QVERIFY(harness.Download(kind));
    bar->removeEventFilter(&recorder);

    QCOMPARE(harness.BarCaption(), successText);
    QVERIFY(harness.messages.empty());
    // After the run the position is back at zero, so the caption stands without a filled part
    // behind it.
    QCOMPARE(bar->GetPos(), 0);
    int lower = -1, upper = -1;
    bar->GetRange(lower, upper);
    QCOMPARE(lower, 0);
    QCOMPARE(upper, 1);  // the range of the download's last report
    // The transfer's packets were shown against a range of two.
    QVERIFY(std::any_of(shown.begin(), shown.end(), [](const Shown& s) {
        return s.caption.startsWith(QStringLiteral("Download")) && s.lower == 0 && s.upper == 2;
    }));

    const auto stored = panel->File(QString::fromWCharArray(SystemImageOf(kind).deviceFileName).toStdString());
    QVERIFY(stored.has_value());
    QVERIFY(stored->verified);
    // Compares length and bytes, so a missing, extra or misplaced packet fails the test.
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(stored->content.data()), int(stored->content.size())),
             Pattern(1000));
}

void SystemPageTest::failuresBeforeTheDownload_data()
{
    QTest::addColumn<QString>("faults");
    QTest::addColumn<QString>("message");
    QTest::newRow("no panel") << "absent" << "通信启动失败！";
    QTest::newRow("command 1 unanswered") << "noreply:1" << "获取下位机信息失败！";
    QTest::newRow("command 1 bad checksum") << "badsum:1" << "获取下位机信息失败！";
    QTest::newRow("command 2 unanswered") << "noreply:2" << "获取下位机信息失败！";
}

void SystemPageTest::failuresBeforeTheDownload()
{
    QFETCH(QString, faults);
    QFETCH(QString, message);

    auto panel = UsePanel(faults.toUtf8().constData());
    Harness harness(panel);
    // A readable file, so that the link or the identification is the only thing that can fail.
    harness.Choose(SystemImageKind::Kernel, WriteImage("k.pkg", 10));
    QVERIFY(!harness.Download(SystemImageKind::Kernel));

    // Exactly one box: a run that fails this early does not add the kind's own failure text,
    // unlike one that fails on the file or in the transfer.
    QCOMPARE(harness.messages.size(), std::size_t{1});
    QCOMPARE(harness.messages[0].text, message);
    QCOMPARE(harness.messages[0].caption, QStringLiteral("Brevant4"));
    QCOMPARE(harness.messages[0].icon, QMessageBox::Critical);
    QCOMPARE(panel->RequestsSeen(10), 0);
    QVERIFY(harness.BarCaption().isEmpty());  // the bar is left alone
}

void SystemPageTest::transferFailureShowsTheFailureText()
{
    auto panel = UsePanel("noreply:11x3");  // the first packet is lost three times
    Harness harness(panel);
    harness.Choose(SystemImageKind::RootFs, WriteImage("rootfs.pkg", 600));
    QVERIFY(!harness.Download(SystemImageKind::RootFs));
    QCOMPARE(harness.BarCaption(), QStringLiteral("下载文件系统失败"));
    // One box here, against two for a missing file: the transfer itself shows none, and the kind's
    // failure text is the only report.
    QCOMPARE(harness.messages.size(), std::size_t{1});
    QCOMPARE(harness.messages[0].text, QStringLiteral("下载文件系统失败"));
    QCOMPARE(harness.messages[0].icon, QMessageBox::NoIcon);
    QCOMPARE(panel->RequestsSeen(12), 0);
}

void SystemPageTest::everyRunUsesUsb()
{
    auto panel = UsePanel();
    Harness harness(panel);
    harness.page.LinkSettings().commType = 7;  // any other kind would make no link
    auto* usb = harness.Control<QRadioButton>(1028);
    // Qt refuses to uncheck the checked button of an auto-exclusive group, so this has to be
    // switched off first.
    usb->setAutoExclusive(false);
    usb->setChecked(false);
    harness.Choose(SystemImageKind::Boot, WriteImage("boot.bin", 3));
    QVERIFY(harness.Download(SystemImageKind::Boot));
    // The run itself has replaced the 7 with the USB kind, whatever the radio button showed.
    QCOMPARE(harness.page.LinkSettings().commType, int{CCommConfig::kUsb});
    QVERIFY(panel->File("boot").has_value());
}

// A panel that needs no data answers the head with 16: the download succeeds
// after a single log line, which leaves the bar with an empty range. The
// result must still be painted.
void SystemPageTest::resultStaysVisibleAfterALogLine()
{
    auto panel = UsePanel("skip");
    Harness harness(panel);
    harness.Choose(SystemImageKind::Kernel, WriteImage("k.pkg", 100));
    QVERIFY(harness.Download(SystemImageKind::Kernel));
    // No data packet was requested, which proves that the run took the short path this test is
    // about.
    QCOMPARE(panel->RequestsSeen(11), 0);
    QCOMPARE(harness.BarCaption(), QStringLiteral("下载内核完成"));

    CTextProgressCtrl* bar = harness.page.ProgressBar();
    QImage image(bar->size(), QImage::Format_ARGB32_Premultiplied);
    // A colour that stands out wherever the bar paints nothing.
    image.fill(Qt::magenta);
    // Empty render flags leave out the window background, so the image receives just what the
    // bar's own painting draws. Had the bar skipped painting because of its empty range, the
    // corner pixel would still be magenta.
    bar->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    QCOMPARE(image.pixel(0, 0), bar->BackgroundColour().rgb());
}

void SystemPageTest::secondStartQueuesBehindTheRunningOne()
{
    auto panel = UsePanel();
    Harness harness(panel);
    harness.holdMessages = true;
    QSignalSpy finished(&harness.page, &CSystemPage::DownloadFinished);

    // The logo has no file: its worker stops at the file's error box, which
    // stays open for now.
    harness.Click(1011);
    // Once the box is there, the logo's worker is past identification and blocked, which makes the
    // counts below independent of timing.
    QTRY_COMPARE(harness.messages.size(), std::size_t{1});
    harness.Choose(SystemImageKind::Kernel, WriteImage("kernel.pkg", 2000));
    harness.Click(1010);
    QCoreApplication::processEvents();
    // The running download and the waiting one both count.
    QCOMPARE(harness.page.DownloadsOutstanding(), std::size_t{2});
    QCOMPARE(panel->RequestsSeen(1), 1);  // the kernel's worker has not begun

    // Cleared before the release, because the logo's worker shows its failure text next; if that
    // box were held too, neither download would finish.
    harness.holdMessages = false;
    harness.heldBoxes.front()();
    // The function has been called, so it must not be left for the destructor to call again.
    harness.heldBoxes.clear();
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 60000);
    QCOMPARE(finished.at(0).at(0).toInt(), int(SystemImageKind::Logo));
    QCOMPARE(finished.at(0).at(1).toBool(), false);
    QCOMPARE(finished.at(1).at(0).toInt(), int(SystemImageKind::Kernel));
    QCOMPARE(finished.at(1).at(1).toBool(), true);
    // One identification for each run: the second does not reuse what the first one learnt.
    QCOMPARE(panel->RequestsSeen(1), 2);
    QCOMPARE(harness.BarCaption(), QStringLiteral("下载内核完成"));
}

void SystemPageTest::exitAndCloseBoxEndTheProcessAtOnce()
{
    auto panel = UsePanel();
    Harness harness(panel);
    harness.holdMessages = true;
    harness.page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&harness.page));

    // A worker is busy (waiting on its box) while the user leaves.
    harness.Click(1013);
    QTRY_COMPARE(harness.messages.size(), std::size_t{1});
    // Checked straight after the click with no event loop in between, so the exit must be asked
    // for within the click and not after the worker is done.
    harness.Click(1031);
    QCOMPARE(harness.exits, std::vector<int>{0});
    harness.page.close();
    QCOMPARE(harness.exits, (std::vector<int>{0, 0}));
    // Leaving neither waited for the worker nor cancelled it; the harness releases its box when
    // the test ends.
    QCOMPARE(harness.page.DownloadsOutstanding(), std::size_t{1});
}

// The program's own message box: captioned, with its icon and an OK button,
// not modal, and the worker goes on only once it is closed.
void SystemPageTest::workerMessageBoxLeavesTheDialogUsable()
{
    auto panel = UsePanel("absent");
    // Made without a Harness, because the message shower has to stay the dialog's own.
    CSystemPage page;
    page.SetUsbTransports([panel] { return panel->Connect(); });
    page.SetProcessExit([](int) {});
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QSignalSpy finished(&page, &CSystemPage::DownloadFinished);
    QTest::mouseClick(page.findChild<QPushButton*>(QStringLiteral("1010")), Qt::LeftButton);

    QMessageBox* box = nullptr;
    // The box is opened by a worker's request, so it appears some time after the click; it may
    // exist before it is visible, hence both conditions.
    QTRY_VERIFY((box = page.findChild<QMessageBox*>()) != nullptr && box->isVisible());
    QCOMPARE(box->text(), QStringLiteral("通信启动失败！"));
    QCOMPARE(box->windowTitle(), QStringLiteral("Brevant4"));
    QCOMPARE(box->icon(), QMessageBox::Critical);
    QCOMPARE(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
    // No modal widget and an enabled page together mean the user can go on working in the dialog
    // while the box is open.
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QVERIFY(page.isEnabled());
    QCOMPARE(finished.size(), 0);  // the worker waits for the box

    box->button(QMessageBox::Ok)->click();
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(1).toBool(), false);
}

// The generated moc source is included below because the Q_OBJECT class is declared in this source
// file and not in a header.
QMTOOLS_QTEST_MAIN(SystemPageTest)
#include "systempage_test.moc"
