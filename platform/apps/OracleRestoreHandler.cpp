/*
 * Names a database item by its archived name and passes its data unchanged to the caller's
 * descriptor; call setHeader first, since the name is empty until then.
 */
#include "apps/OracleRestoreHandler.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "RKFileHeader.h"
#include "util/FXFile.h"

OracleRestoreHandler::OracleRestoreHandler(EvEvent* event) : m_event(event) {}
OracleRestoreHandler::~OracleRestoreHandler() = default;

void OracleRestoreHandler::setHeader(RKFileHeader* hdr) {
    // strnlen stops at the array's size, so a name that fills the field without a NUL is still
    // read within bounds.
    m_name.assign(hdr->h_filename, strnlen(hdr->h_filename, sizeof(hdr->h_filename)));
}

long long OracleRestoreHandler::writeData(const int& fd, void** buffer, long long& length) {
    if (length <= 0) return 0;
    return FXFile::WriteAll(fd, *buffer, static_cast<size_t>(length)) == length ? length : -1;
}

int OracleRestoreHandler::finalizeData(const int&, void**, long long&) { return 0; }
bool OracleRestoreHandler::finalizeFile(bool success) { return success; }
std::string OracleRestoreHandler::getActualFileName() { return m_name; }
