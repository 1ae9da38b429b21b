#pragma once
// main() for the desktop program's QTest suites: they run on the offscreen
// platform unless the caller chose another one.
#include <QApplication>
#include <QtTest>

#define QMTOOLS_QTEST_MAIN(TestClass)                                   \
    int main(int argc, char** argv)                                     \
    {                                                                   \
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))             \
            qputenv("QT_QPA_PLATFORM", "offscreen");                    \
        QApplication app(argc, argv);                                   \
        TestClass test;                                                 \
        return QTest::qExec(&test, argc, argv);                         \
    }
