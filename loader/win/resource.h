#pragma once
// Resource numbers of QMTools.exe. The control numbers are those of
// dialogcore.h and of the image table (kSystemImages).
#define IDD_SYSTEMPAGE 131
