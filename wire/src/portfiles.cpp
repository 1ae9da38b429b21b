#include <zul/portfiles.h>

#include <cstdio>

namespace zul {

std::string RequestFileName(uint16_t FILENO) { return "rtData" + std::to_string(FILENO); }

std::string ReplyFileName(uint16_t FILENO) { return std::to_string(FILENO); }

IndexRecord IndexKeyOf(const RegRequest& req) {
    IndexRecord rec{};
    rec.plcno = req.plcno;
    rec.regid = req.regid;
    rec.areaNo = req.areaNo;
    rec.widthCode = req.widthCode;
    rec.noRead = IsNoRead(req) ? 1 : 0;
    return rec;
}

std::string MapFileName(const IndexRecord& rec) {
    char name[64];
    if (rec.noRead)
        std::snprintf(name, sizeof name, "im%x_%x_%x_%x_%x", unsigned(rec.plcno), unsigned(rec.regid),
                      unsigned(rec.widthCode), unsigned(rec.areaNo), unsigned(rec.noRead));
    else
        std::snprintf(name, sizeof name, "im%x_%x_%x_%x", unsigned(rec.plcno), unsigned(rec.regid),
                      unsigned(rec.widthCode), unsigned(rec.areaNo));
    return name;
}

}  // namespace zul
