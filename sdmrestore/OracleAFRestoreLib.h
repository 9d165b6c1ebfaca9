// The Oracle family's engine: Oracle, SAP on Oracle, Oracle RAC and SAP HANA.
//
// A piece whose data arrive without a file header is restored as one file named after its archive
// file, in the folder base/<restore job id>, owned by the database user. Archive files that bring
// their own file headers are restored with them. An archive-file name that is not a usable single
// file name, or an archive file that cannot be looked up, fails its piece: nothing is written.
#ifndef SDMRESTORE_AFRESTORELIBORACLE_H
#define SDMRESTORE_AFRESTORELIBORACLE_H

#include "sdmrestore/AFNamedPieceRestoreLib.h"

class OracleAFRestoreLib : public AFNamedPieceRestoreLib {
public:
    OracleAFRestoreLib();
    explicit OracleAFRestoreLib(unsigned long long appType);
    ~OracleAFRestoreLib() override;

    void Init();
    void GetRKFileHeader(const GetRKFileHeaderInp& inp, RKFileHeader& hdr) override;
};

#endif
