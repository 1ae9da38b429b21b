#include "qmtoolsapp.h"

#include <cstdio>
#include <string>
#include <vector>

#include "linkoptions.h"
#include "systempage.h"

namespace qmtools {

CQMToolsApp::CQMToolsApp(int& argc, char** argv)
    : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("QMTools"));
    setApplicationVersion(QStringLiteral("1.0.0.1"));
}

bool CQMToolsApp::InitInstance(const UsbTransportFactory& transports)
{
    // Qt needs no common-control or control-hosting set-up of its own.
    CSystemPage dlg;
    dlg.SetUsbTransports(transports);
    dlg.exec();
    return false;
}

namespace {

const char* const kUsage =
    "Usage: QMTools [--usb-id VVVV:PPPP] [--simulate[=FAULTS]] [--code-page NAME] [Qt options]\n"
    "       QMTools --help | --version\n"
    "Downloads the system images of an operator panel over USB.\n\n";

}  // namespace

}  // namespace qmtools

int main(int argc, char** argv)
{
    using namespace qmtools;
    // The link options come out first, so that a bad one is reported before
    // any window system is needed.
    std::vector<std::string> args(argv, argv + argc);
    LinkOptions options;
    std::string error;
    if (!TakeLinkOptions(args, options, error)) {
        std::fprintf(stderr, "QMTools: %s\n", error.c_str());
        return 2;
    }
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--help" || args[i] == "-h") {
            std::printf("%s%s", kUsage, LinkOptionsHelp().c_str());
            return 0;
        }
        if (args[i] == "--version") {
            std::printf("QMTools %s\n", QMTOOLS_VERSION);
            return 0;
        }
    }

    // Qt sees what is left; it keeps references to these for its lifetime.
    std::vector<char*> qtArgv;
    for (std::string& arg : args)
        qtArgv.push_back(arg.data());
    qtArgv.push_back(nullptr);
    int qtArgc = static_cast<int>(args.size());
    CQMToolsApp app(qtArgc, qtArgv.data());

    const QStringList rest = QCoreApplication::arguments();
    if (rest.size() > 1) {
        std::fprintf(stderr, "QMTools: unknown argument \"%s\"\n%s", rest[1].toLocal8Bit().constData(), kUsage);
        return 2;
    }
    const LinkSetup links = ApplyLinkOptions(options);  // kept for the program's life
    app.InitInstance(links.transports);
    return 0;
}
