#include "apps/OracleRestoreHandler.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "RKFileHeader.h"

OracleRestoreHandler::OracleRestoreHandler(EvEvent* event) : m_event(event) {}
OracleRestoreHandler::~OracleRestoreHandler() = default;

void OracleRestoreHandler::setHeader(RKFileHeader* hdr) {
    m_name.assign(hdr->h_filename, strnlen(hdr->h_filename, sizeof(hdr->h_filename)));
}

long long OracleRestoreHandler::writeData(const int& fd, void** buffer, long long& length) {
    const char* p = static_cast<const char*>(*buffer);
    long long done = 0;
    while (done < length) {
        ssize_t n = write(fd, p + done, static_cast<size_t>(length - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += n;
    }
    return done;
}

int OracleRestoreHandler::finalizeData(const int&, void**, long long&) { return 0; }
bool OracleRestoreHandler::finalizeFile(bool success) { return success; }
std::string OracleRestoreHandler::getActualFileName() { return m_name; }
