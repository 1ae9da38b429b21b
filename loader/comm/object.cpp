#include "object.h"

namespace qmtools {

CObject::~CObject() = default;

}  // namespace qmtools
