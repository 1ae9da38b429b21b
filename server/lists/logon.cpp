#include "logon.h"

#include "fastlist.h"
#include "orglist.h"

namespace zul {

int LogOnOff2OrgList(Zul& z, const RegRequest& req, int type, uint16_t FILENO) {
    {
        auto lock = LockListFiles(z);
        const std::optional<int64_t> found = FindIndex(z, req);
        if (!found) return -1;
        const int64_t pos = *found;
        if (pos > 0) {
            AddItem2OrgList(z, req, pos, type);
        } else {
            int64_t node = AddItem2OrgList(z, req, pos, type);
            if (node > 0) {
                AddIndexItem(z, req, static_cast<uint32_t>(node));
                FindIndexAndRefresh(z, req);
            }
        }
    }  // fileMutex is released before the fast list's lock is taken
    if (type == kOrgLogOn)
        AddFastIndex(z, req, FILENO, 0);
    else
        DelFastIndex(z, FILENO, &req);
    return 0;
}

}  // namespace zul
