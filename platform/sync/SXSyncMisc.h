// Names shared by the processes of this client that take part in sync operations.
#pragma once

#include <string>

class SXSyncMisc {
public:
    // The name of the cross-process lock that the sync scan of a subclient and a sync restore
    // share (0: the one lock of the whole client).
    static std::string syncSubClientMutexName(unsigned long subclientId);
};
