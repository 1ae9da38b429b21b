// Start-up registration of the project's registers. Kept apart from the list
// operations so that programs using the lists without a project file (the
// tools, the benchmarks) do not link the project reader.
#include "fileinit.h"
#include "orgbuild.h"
#include "orglist.h"

#include <vector>

namespace zul {

int InitOrgFromFile(Zul& z, const std::string& projectPath) {
    if (IsGatewayBox(z)) return 0;
    std::vector<RegRequest> regs;
    const int read = ReadProjectRegisters(projectPath, z.settings.comInfo.portNo, [&regs](const RegRequest& req) {
        regs.push_back(req);
        return 0;
    });
    if (read != 0) return read;
    // Fresh files (the usual start-up) are written whole, once; anything else
    // register by register.
    if (ListFilesFresh(z)) return RegisterIntoFreshList(z, regs);
    for (const RegRequest& req : regs)
        if (CheckOrgList(z, req) != 0) return -1;
    return 0;
}

}  // namespace zul
