#pragma once
// The system update dialog: the loader's only window. Four system images
// (start-up logo, kernel, root file system, boot loader), each chosen from a
// file and downloaded to the panel over USB by a worker thread that reports on
// the text progress bar and, when something fails, in a message box.
#include <QDialog>
#include <QMessageBox>
#include <QString>
#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "commconfig.h"
#include "dialogcore.h"
#include "usbtransport.h"

class QLineEdit;
class QRadioButton;

namespace qmtools {

class CDownloadQueue;
class CTextProgressCtrl;
class CUiChannel;

// A "description|pattern|...||" filter list as Qt's file chooser takes it.
QString QtFileFilter(const QString& filterList);

class CSystemPage : public QDialog {
    Q_OBJECT

public:
    // Opens the file chooser with the kind's filter (in Qt's form); nullopt
    // when the user cancels.
    using FileChooser = std::function<std::optional<QString>(QWidget* owner, const QString& filter)>;
    // Shows a worker's message box on the dialog's thread and calls closed once
    // the user has closed it; the worker waits for that.
    struct Message {
        QString text;
        QString caption;
        QMessageBox::Icon icon;
    };
    using MessageShower = std::function<void(QWidget* owner, const Message& message, std::function<void()> closed)>;
    // Ends the process; never returns in the program.
    using ProcessExit = std::function<void(int status)>;

    explicit CSystemPage(QWidget* parent = nullptr);
    ~CSystemPage() override;

    void SetFileChooser(FileChooser chooser) { chooser_ = std::move(chooser); }
    void SetMessageShower(MessageShower shower) { showMessage_ = std::move(shower); }
    void SetProcessExit(ProcessExit exit) { exitProcess_ = std::move(exit); }
    // Where every run's link carries its bytes (see ApplyLinkOptions). Without
    // it no link opens.
    void SetUsbTransports(UsbTransportFactory transports) { transports_ = std::move(transports); }

    CCommConfig& LinkSettings() { return commConfig_; }
    CTextProgressCtrl* ProgressBar() const { return progress_; }
    QString ImagePath(SystemImageKind kind) const;
    // Downloads queued or running.
    std::size_t DownloadsOutstanding() const;

    // Enter and Esc do nothing.
    void accept() override {}
    void reject() override {}

signals:
    // A worker has finished all of its steps (its message box closed).
    void DownloadFinished(int kind, bool success);  // kind: a SystemImageKind

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateControls();
    bool OnInitDialog();
    void DoDataExchange(bool saveAndValidate);
    void OnChoose(SystemImageKind kind);
    void OnStart(SystemImageKind kind);
    void OnExit();

    QRadioButton* usbButton_ = nullptr;
    CCommConfig commConfig_{};
    std::array<QString, 4> imagePaths_;  // logo, kernel, root file system, boot loader
    std::array<QLineEdit*, 4> pathFields_{};
    CTextProgressCtrl* progress_ = nullptr;

    FileChooser chooser_;
    MessageShower showMessage_;
    ProcessExit exitProcess_;
    UsbTransportFactory transports_;
    std::shared_ptr<CUiChannel> channel_;
    std::unique_ptr<CDownloadQueue> queue_;
};

}  // namespace qmtools
