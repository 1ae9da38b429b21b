// Start-up registration of the project's registers. Kept apart from the list
// operations so that programs using the lists without a project file (the
// tools, the benchmarks) do not link the project reader.
#include "fileinit.h"
#include "orglist.h"

namespace zul {

int InitOrgFromFile(Zul& z, const std::string& projectPath) {
    if (IsGatewayBox(z)) return 0;
    return ReadProjectRegisters(projectPath, z.settings.comInfo.portNo,
                                [&z](const RegRequest& req) { return CheckOrgList(z, req); });
}

}  // namespace zul
