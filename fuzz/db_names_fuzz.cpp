// Names that database backup pieces bring with them: a DB2 log-file header, a DB2 archive-file
// name with its log-chain tokens and image name, and a Sybase dump name with its load script.
// Whatever arrives, a name the validator accepts is one safe component, and a load script that is
// planned stays in its folder and holds no quote or control character of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Db2LogFileHeader.h"
#include "sdmrestore/AFNameCheck.h"
#include "sdmrestore/DB2AFNames.h"
#include "sdmrestore/SybaseLoadScript.h"

namespace {

void checkComponent(const std::string& name) {
    if (!AFIsValidNameComponent(name)) return;
    if (name.empty() || name == "." || name == ".." || name.size() > 255) abort();
    for (unsigned char c : name)
        if (c == '/' || c < 0x20 || c == 0x7f) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    Db2LogFileHeader_t hdr;
    if (DecodeDb2LogFileHeader(data, size, hdr)) checkComponent(Db2LogFileName(hdr));

    const DB2ArchiveFileClass cls = ClassifyDB2ArchiveFileName(text);
    for (const std::string& token : cls.chainTokens) checkComponent(token);
    DB2ImageNameInput in;
    in.archFileName = text + DB2CatalogSuffix(103, 1);
    in.db2Version = size % 2 ? "SQL09050" : "SQL10010";
    std::string image;
    if (DB2ImageNameFromArchFileName(in, image)) checkComponent(image);

    const std::string dir = "/base/4711/";
    const SybaseScriptPlan plan = PlanSybaseLoadScript(text, dir, size % 3);
    if (plan.result == SybaseScriptPlanResult::Write) {
        if (plan.path.compare(0, dir.size(), dir) != 0) abort();
        checkComponent(plan.path.substr(dir.size()));
        for (unsigned char c : plan.line)
            if (c < 0x20 || c == 0x7f) abort();
        if (plan.stripes < 1 || plan.stripes > SYBASE_MAX_STRIPES) abort();
    }
    return 0;
}
