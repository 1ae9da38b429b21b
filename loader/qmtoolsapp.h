#pragma once
// The application object of QMTools: runs the system update dialog as the
// program's only window and ends when it ends.
#include <QApplication>

#include "usbtransport.h"

namespace qmtools {

class CQMToolsApp : public QApplication {
    Q_OBJECT

public:
    CQMToolsApp(int& argc, char** argv);

    // Runs the dialog modally. The dialog's "退出" button and close box end
    // the process from inside, so this returns only if the dialog ends some
    // other way; false then tells the caller to end the program. The dialog's
    // links carry their bytes over transports.
    bool InitInstance(const UsbTransportFactory& transports);
};

}  // namespace qmtools
