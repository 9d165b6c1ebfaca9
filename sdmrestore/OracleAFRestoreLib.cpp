// The Oracle family's engine: files named after their archive files.
#include "sdmrestore/OracleAFRestoreLib.h"

#include <string>

#include "events/CLogWriterInterface.h"

// Names a piece after its archive file: GetRKFileHeader looks the archive file up, checks its name
// and has FillCommonHeader fill the header. A failed lookup or a refused name leaves the header as
// it came in.
OracleAFRestoreLib::OracleAFRestoreLib() { Init(); }

// The delegated constructor runs Init, which sets m_afAppType to 0, so the type has to be assigned
// afterwards.
OracleAFRestoreLib::OracleAFRestoreLib(unsigned long long appType) : OracleAFRestoreLib() { m_afAppType = appType; }

OracleAFRestoreLib::~OracleAFRestoreLib() { FSR_LOG(2, "Trace in."); }

void OracleAFRestoreLib::Init() { m_afAppType = 0; }

void OracleAFRestoreLib::GetRKFileHeader(const GetRKFileHeaderInp& inp, RKFileHeader& hdr) {
    GetAfileInfoRetFL_t info;
    if (getArchFileInfoObject(inp.pipelineBuffer, info) != 0) return;
    FSR_LOG(0, "Current archive file name [%s]", info.afileName.c_str());
    std::string why;
    if (!AFIsValidNameComponent(info.afileName, &why)) {
        FSR_LOG(-1, "Archive file name [%s] refused: %s", info.afileName.c_str(), why.c_str());
        return;
    }
    if (FillCommonHeader(hdr, info.afileName))
        FSR_LOG(2, "Set Uid = %d, gid = %d", static_cast<int>(m_uid.load()), static_cast<int>(m_gid.load()));
}
