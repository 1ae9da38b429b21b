#include "systempage.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStringList>
#include <cstdlib>
#include <string>

#include "commmanager.h"
#include "textprogressctrl.h"
#include "workerqueue.h"
#include "zkcommtool.h"

namespace qmtools {

QString QtFileFilter(const QString& filterList)
{
    const QStringList parts = filterList.split(QLatin1Char('|'));
    QStringList filters;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        const QString& description = parts[i];
        const QString& pattern = parts[i + 1];
        if (description.isEmpty())
            break;  // "||" ends the list
        // Qt takes the patterns from the parentheses of the description.
        QString patterns = pattern;
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        filters << (description.contains(QLatin1Char('(') + patterns + QLatin1Char(')'))
                        ? description
                        : QStringLiteral("%1 (%2)").arg(description, patterns));
    }
    return filters.join(QStringLiteral(";;"));
}

namespace {

QString Text(const char* utf8) { return QString::fromUtf8(utf8); }

// Dialog units as the dialog's font makes them: a quarter of the average
// character width across, an eighth of the character height down.
class DialogUnits {
public:
    explicit DialogUnits(const QFont& font)
    {
        const QFontMetrics metrics(font);
        const int alphabet = metrics.horizontalAdvance(
            QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
        baseX_ = (alphabet / 26 + 1) / 2;
        baseY_ = metrics.height();
    }
    int X(int units) const { return (units * baseX_ + 2) / 4; }
    int Y(int units) const { return (units * baseY_ + 4) / 8; }
    QRect Rect(int x, int y, int width, int height) const
    {
        return {X(x), Y(y), X(width), Y(height)};
    }

private:
    int baseX_;
    int baseY_;
};

// Everything a worker asks of the dialog; each request crosses to the
// dialog's thread, so the worker never touches a widget itself.
class CWorkerReport {
public:
    CWorkerReport(std::shared_ptr<CUiChannel> channel, CSystemPage* page,
                  CSystemPage::MessageShower showMessage)
        : channel_(std::move(channel)), page_(page), showMessage_(std::move(showMessage))
    {
    }

    // The bar's position back to 0, then the caption.
    void Status(const QString& text)
    {
        channel_->Post([bar = page_->ProgressBar(), text] {
            int lower = 0;
            int upper = 0;
            bar->GetRange(lower, upper);
            // A log line may have left an empty range, which would hide the text.
            if (lower >= upper)
                bar->SetRange(0, 1);
            bar->SetPos(0);
            bar->SetWindowText(text);
        });
    }

    // The download's progress callback: caption, range, position, repaint.
    void Progress(const QString& text, int position, int total)
    {
        channel_->Post([bar = page_->ProgressBar(), text, position, total] {
            bar->SetWindowText(text);
            bar->SetRange(0, total);
            bar->SetPos(position);
            bar->update();
        });
    }

    // Shown by the dialog's thread; returns once the user has closed it.
    void Message(const QString& text, const QString& caption, QMessageBox::Icon icon)
    {
        channel_->PostAndWait([page = page_, show = showMessage_,
                               message = CSystemPage::Message{text, caption, icon}](
                                  std::function<void()> closed) { show(page, message, std::move(closed)); });
    }

    void Finished(SystemImageKind kind, bool success)
    {
        channel_->Post([page = page_, kind, success] {
            emit page->DownloadFinished(static_cast<int>(kind), success);
        });
    }

private:
    std::shared_ptr<CUiChannel> channel_;
    CSystemPage* page_;
    CSystemPage::MessageShower showMessage_;
};

struct DownloadJob {
    SystemImageKind kind;
    QString path;  // taken when the start button was pressed
    CCommConfig config;
    UsbTransportFactory transports;
};

QString FileErrorText(const std::wstring& path, const std::string& cause)
{
    return QStringLiteral("Cannot use the file \"%1\":\n%2").arg(QString::fromStdWString(path), QString::fromStdString(cause));
}

// One download, in the fixed order: open the link, identify the panel, send
// the file, close the link, report the result.
bool RunDownload(DownloadJob& job, CWorkerReport& report)
{
    const SystemImage& image = SystemImageOf(job.kind);
    const QString caption = Text(kWorkerMessageCaption);

    CZKCommTool commTool;
    commTool.SetFileErrorHandler([&report](const std::wstring& path, const std::string& cause) {
        report.Message(FileErrorText(path, cause), QStringLiteral("QMTools"), QMessageBox::Warning);
    });

    if (!commTool.OpenLink(CCommManager::CreateComm(job.config, job.transports))) {
        commTool.CloseLink();
        report.Message(Text(kLinkFailedText), caption, QMessageBox::Critical);
        return false;
    }
    slave_info slaveInfo{};
    version_info versionInfo{};
    if (!commTool.GetSlaveInfo(slaveInfo) || !commTool.GetVersionInfo(versionInfo)) {
        commTool.CloseLink();
        report.Message(Text(kIdentifyFailedText), caption, QMessageBox::Critical);
        return false;
    }

    const std::wstring strPath = job.path.toStdWString();
    const std::wstring strFile = image.deviceFileName;
    report.Status(Text(image.startText));
    // A log line goes to the bar as progress -1 of 0, as every report does.
    const auto progress = [&report](const std::wstring& text, int position, int total) {
        report.Progress(QString::fromStdWString(text), position, total);
    };
    DownloadCallback callback;
    callback.progress = progress;
    callback.log = [&progress](const std::wstring& text) { progress(text, -1, 0); };
    const bool downloadResult = commTool.DownloadFile(strPath, strFile, callback);
    commTool.CloseLink();

    const QString result = Text(downloadResult ? image.successText : image.failureText);
    report.Status(result);
    if (!downloadResult)
        report.Message(result, caption, QMessageBox::NoIcon);
    return downloadResult;
}

std::optional<QString> ChooseWithQt(QWidget* owner, const QString& filter)
{
    const QString path = QFileDialog::getOpenFileName(owner, QString(), QString(), filter);
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

// Not modal: the dialog stays usable while a worker waits for its box.
void ShowWithQt(QWidget* owner, const CSystemPage::Message& message, std::function<void()> closed)
{
    auto* box = new QMessageBox(message.icon, message.caption, message.text, QMessageBox::Ok, owner);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    QObject::connect(box, &QMessageBox::finished, box, [closed = std::move(closed)] { closed(); });
    box->show();
}

[[noreturn]] void EndProcess(int status)
{
    // At once: running workers and transfers are cut off, nothing is waited for.
    std::_Exit(status);
}

}  // namespace

CSystemPage::CSystemPage(QWidget* parent)
    : QDialog(parent),
      chooser_(ChooseWithQt),
      showMessage_(ShowWithQt),
      exitProcess_(EndProcess),
      channel_(std::make_shared<CUiChannel>(this)),
      queue_(std::make_unique<CDownloadQueue>())
{
    setWindowTitle(QStringLiteral("Brevant 4.2"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    CreateControls();
    OnInitDialog();
}

CSystemPage::~CSystemPage()
{
    // Workers may still report; stop that before the widgets go.
    channel_->Close();
    queue_.reset();
}

void CSystemPage::CreateControls()
{
    const DialogUnits units(font());
    setFixedSize(units.X(359), units.Y(216));

    const auto place = [&](QWidget* widget, int number, int x, int y, int width, int height) {
        if (number != 0)
            widget->setObjectName(QString::number(number));
        widget->setGeometry(units.Rect(x, y, width, height));
        return widget;
    };
    const auto groupBox = [&](const char* title, int x, int y, int width, int height) {
        place(new QGroupBox(Text(title), this), 0, x, y, width, height);
    };
    const auto button = [&](int number, const char* caption, int x, int y, int width, int height) {
        auto* push = new QPushButton(Text(caption), this);
        push->setAutoDefault(false);  // Enter must not press a button
        place(push, number, x, y, width, height);
        return push;
    };
    const auto pathField = [&](int number, int x, int y) {
        auto* field = new QLineEdit(this);
        field->setReadOnly(true);
        place(field, number, x, y, 204, 14);
        return field;
    };

    groupBox("通信方式", 7, 7, 85, 45);
    usbButton_ = new QRadioButton(QStringLiteral("USB"), this);
    usbButton_->setFocusPolicy(Qt::ClickFocus);  // not a tab stop
    place(usbButton_, kUsbRadio, 17, 27, 29, 10);
    groupBox("进度", 108, 7, 244, 44);
    progress_ = new CTextProgressCtrl(this);
    place(progress_, kProgressBar, 115, 24, 229, 14);
    groupBox("系统更新", 7, 60, 345, 104);

    struct Row {
        SystemImageKind kind;
        const char* choose;
        const char* start;
        int y, chooseX, chooseY, startY;
    };
    const Row rows[] = {
        {SystemImageKind::Logo, "选择LOGO", "下载LOGO", 79, 227, 78, 78},
        {SystemImageKind::Kernel, "选择内核", "下载内核", 100, 228, 100, 100},
        {SystemImageKind::RootFs, "选择文件系统", "下载文件系统", 121, 227, 121, 121},
        {SystemImageKind::Boot, "选择BOOT", "下载BOOT", 143, 227, 143, 142},
    };
    for (const Row& row : rows) {
        const SystemImage& image = SystemImageOf(row.kind);
        pathFields_[static_cast<std::size_t>(row.kind)] = pathField(image.pathField, 11, row.y);
        connect(button(image.chooseButton, row.choose, row.chooseX, row.chooseY, 55, 14), &QPushButton::clicked,
                this, [this, kind = row.kind] { OnChoose(kind); });
        connect(button(image.startButton, row.start, 289, row.startY, 55, 14), &QPushButton::clicked, this,
                [this, kind = row.kind] { OnStart(kind); });
    }
    connect(button(kExitButton, "退出", 7, 168, 345, 41), &QPushButton::clicked, this, [this] { OnExit(); });

    // Tab order of the template; the first stop has the focus at start.
    const int tabOrder[] = {1009, 1010, 1011, 1013, 1012, 1014, 1015, 1016, 1019, 1022, 1023, 1024, 1031};
    QWidget* previous = nullptr;
    for (int number : tabOrder) {
        auto* widget = findChild<QWidget*>(QString::number(number));
        if (previous != nullptr)
            setTabOrder(previous, widget);
        previous = widget;
    }
}

bool CSystemPage::OnInitDialog()
{
    DoDataExchange(false);
    usbButton_->setChecked(true);
    // The first tab stop starts with the focus.
    findChild<QWidget*>(QStringLiteral("1009"))->setFocus();
    return true;
}

// true: controls into members; false: members into controls.
void CSystemPage::DoDataExchange(bool saveAndValidate)
{
    for (std::size_t i = 0; i < imagePaths_.size(); ++i) {
        if (saveAndValidate)
            imagePaths_[i] = pathFields_[i]->text();
        else
            pathFields_[i]->setText(imagePaths_[i]);
    }
}

QString CSystemPage::ImagePath(SystemImageKind kind) const
{
    return imagePaths_[static_cast<std::size_t>(kind)];
}

std::size_t CSystemPage::DownloadsOutstanding() const
{
    return queue_->Outstanding();
}

void CSystemPage::OnChoose(SystemImageKind kind)
{
    const std::optional<QString> chosen = chooser_(this, QtFileFilter(Text(SystemImageOf(kind).filter)));
    if (!chosen)
        return;  // cancelled: nothing changes
    imagePaths_[static_cast<std::size_t>(kind)] = *chosen;
    DoDataExchange(false);
}

void CSystemPage::OnStart(SystemImageKind kind)
{
    DoDataExchange(true);
    commConfig_.commType = CCommConfig::kUsb;  // every run uses USB, whatever the radio button says
    queue_->Post([job = DownloadJob{kind, ImagePath(kind), commConfig_, transports_},
                  report = CWorkerReport(channel_, this, showMessage_)]() mutable {
        const bool success = RunDownload(job, report);
        report.Finished(job.kind, success);
    });
}

void CSystemPage::OnExit()
{
    exitProcess_(0);
}

void CSystemPage::closeEvent(QCloseEvent* event)
{
    exitProcess_(0);
    event->ignore();  // only reached when the exit was replaced (tests)
}

}  // namespace qmtools
