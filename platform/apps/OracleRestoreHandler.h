// Per-item handler of database data items whose data does not go straight into the restored file.
//
// This host has no database agent: the handler keeps the item's header, names the item by its
// archived name and writes its data to the item's descriptor unchanged.
#pragma once

#include <string>

class EvEvent;
struct RKFileHeader;

class OracleRestoreHandler {
public:
    explicit OracleRestoreHandler(EvEvent* event);
    virtual ~OracleRestoreHandler();

    virtual void setHeader(RKFileHeader* hdr);
    // Bytes written (the whole length) or -1 with errno set.
    virtual long long writeData(const int& fd, void** buffer, long long& length);
    virtual int finalizeData(const int& fd, void** buffer, long long& length);
    virtual bool finalizeFile(bool success);
    virtual std::string getActualFileName();

private:
    EvEvent* m_event;
    std::string m_name;
};
