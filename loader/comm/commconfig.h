#pragma once
// Link settings: which kind of link the factory makes. Nothing stores them.
#include "object.h"

namespace qmtools {

class CCommConfig : public CObject {
public:
    enum : int { kUsb = 2 };

    // The loader has one kind of link; the dialog still sets it before every run.
    int commType = kUsb;
};

}  // namespace qmtools
