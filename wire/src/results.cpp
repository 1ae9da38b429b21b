/*
 * Turns result codes into text for people; a code without a name is shown as its decimal number.
 */
#include <zul/results.h>

namespace zul {

std::string ResultName(int result) {
    switch (result) {
    case kResPending: return "not yet read";
    case kResDone: return "done";
    case kResTimeout: return "time-out";
    case kResDevFail: return "device failure";
    case kResInProgress: return "in progress";
    default: return "code " + std::to_string(result);
    }
}

}  // namespace zul
