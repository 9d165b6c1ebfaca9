/*
 * Appends the decimal id to a fixed prefix: 7 gives fsrSyncScan_7.
 */
#include "sync/SXSyncMisc.h"

std::string SXSyncMisc::syncSubClientMutexName(unsigned long subclientId) {
    return "fsrSyncScan_" + std::to_string(subclientId);
}
