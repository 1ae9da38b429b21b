#pragma once
// Link settings: which kind of link the factory makes. Nothing stores them;
// the owner sets commType before every use.
#include <string>

#include "object.h"

class CCommConfig : public CObject {
public:
    enum : int { kUsb = 2 };

    const char* GetRuntimeClassName() const override { return "CCommConfig"; }

    int commType;  // 2 = USB; deliberately left unset, the owner sets it
    // Parameters of other kinds of link; nothing sets or reads them.
    std::wstring portName;
    std::wstring address;
    std::wstring extra;
    int option;
};
