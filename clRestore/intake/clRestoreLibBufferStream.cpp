// Buffers about the stream itself: read errors, water marks, probe replies, and the buffer types
// this engine does not restore.
#include <cstdint>
#include <cstring>
#include <ctime>

#include "ByteOrder.h"
#include "FsrJobOptions.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "FsrMessages.h"
#include "FsrRecords.h"
#include "PipelineBuffer.h"
#include "session/clRestoreLib.h"
#include "intake/clRestoreLibItemFailures.h"
#include "intake/clRestoreLibResults.h"
#include "modes/clRestoreLibCompanion.h"
#include "events/CLogWriterInterface.h"

void convertErrReportByteOrder(FSRErrorReport* report) {
    auto low32 = [](uint64_t v) {
        unsigned char raw[8];
        memcpy(raw, &v, 8);
        return static_cast<uint64_t>(load_be32(raw + 4));
    };
    auto whole = [](uint64_t v) {
        unsigned char raw[8];
        memcpy(raw, &v, 8);
        return load_be64(raw);
    };
    report->nodeLo = low32(report->nodeLo);
    report->itemId2 = low32(report->itemId2);
    report->archFile.word2 = low32(report->archFile.word2);
    report->archFile.word3 = low32(report->archFile.word3);
    report->archFile.archiveFileId = low32(report->archFile.archiveFileId);
    report->offset = whole(report->offset);
    report->nodeHi = low32(report->nodeHi);
}

void FclRestore::OnBufferPlFsReadErr(void* buf) {
    // What the archive holds at that place never comes: the item there, and the folder it may be.
    noteItemsLost();
    int len = bufferPayloadLength(buf);
    FSRErrorReport report;
    if (len < 0 || !DecodeFSRErrorReport(PipelineBufferPayload(buf), static_cast<size_t>(len), &report)) {
        FSR_LOG(-1, "Read-error buffer of %d payload bytes is too short; ignored", len);
        return;
    }
    const unsigned long options = m_factory ? m_factory->getOptions() : 0;
    const bool reportSent = m_seek.failOnSeekFailure || !(options & FSR_OPT_INDEX_RECONSTRUCTION);
    // The item being restored is cut off where the archive could not be read: it fails here, named
    // with the archive file and offset, and the controller's answer to the report (which names the
    // same item, or none) records nothing more.
    if (_ro || m_item.m_hlRestoreObject) {
        if (reportSent) m_errorReports.noteRecorded(report.archFile.archiveFileId, report.offset);
        ItemFailures{*this}.failUnfinishedItem("The archive could not be read within %s; the item failed",
                                               FSR_ERR_ARCHIVE_READ,
                                               FsrArchivePlaceNote(report.archFile.archiveFileId, report.offset));
    }
    if (!m_seek.failOnSeekFailure) {
        FSR_LOG(0, "Continuing the restore as the option to Fail on Seek Failure is not selected.");
        if (options & FSR_OPT_INDEX_RECONSTRUCTION) {
            sendMsgToFIR(FSR_MSG_FAILURE);
            return;
        }
    } else {
        FSR_LOG(-1, "Failing the restore as the option to FailonSeekFailure is selected and a seek failure happened.");
        sendMsgToFIR(FSR_MSG_FATAL_ERROR);
        m_fatal.store(1);
        terminateOnFatalError();
    }
    sendRecordToFIR(FSR_MSG_ERROR_REPORT, &report, sizeof(report));
    m_errorReports.sent();
    FSR_LOG(0, "FSR_MSG_ERROR_REPORT nodeNumHigh:%ld nodeNumLow:%ld archiveId:%ld offset:%ld",
            static_cast<long>(report.nodeHi), static_cast<long>(report.nodeLo),
            static_cast<long>(report.archFile.archiveFileId), static_cast<long>(report.offset));
}

void FclRestore::OnBufferPlFsHiWaterMark() { sendMsgToFIR(FSR_MSG_HI_WATER_MARK); }

void FclRestore::OnBufferPlFsLoWaterMark() { sendMsgToFIR(FSR_MSG_LO_WATER_MARK); }

void FclRestore::OnBufferPlFSProbeReply(void* buf, int size) {
    if (size < 16) {
        FSR_LOG(-1, "Probe reply of %d payload bytes is too short; ignored", size);
        return;
    }
    unsigned char* p = PipelineBufferPayload(buf);
    uint64_t token = load_be64(p);
    uint64_t flags = load_be64(p + 8);
    // The buffer goes back to the archive object in host order, as received words converted.
    memcpy(p, &token, 8);
    memcpy(p + 8, &flags, 8);
    FSR_LOG(0, "Processing Probe Head Reply. Flags = %llX, Token = %llu ", static_cast<unsigned long long>(flags),
            static_cast<unsigned long long>(token));
    if ((flags & 1) && m_internal) m_internal->m_seeksAllowed.fetch_add(m_internal->m_seekMarkerBatch.load());
}

// The restore head says an archive file was opened; nothing follows from it on this platform.
int FclRestore::OnBufferAFileOpened(void*) { return 1; }

void FclRestore::OnBufferPlFsExtents(void*, int) { FSR_LOG(0, "Don't know how to handle PL_FS_EXTENTS buffer"); }
void FclRestore::OnBufferPlFsExtentData(void*, int) { FSR_LOG(0, "Don't know how to handle PL_FS_EXTENT_DATA buffer"); }
void FclRestore::OnBufferPlSdmParameters(void*, int) {
    FSR_LOG(0, "Don't know how to handle PL_SDM_PARAMERTERS buffer");
}
void FclRestore::OnBufferPlSdmPadding(void*, int) { FSR_LOG(0, "Don't know how to handle PL_SDM_PADDING buffer"); }

void FclRestore::OnBufferPlVSDiskInfo(void*, int) {}
void FclRestore::OnBufferPlVSVolHeaderInfo(void*, int) {}
void FclRestore::OnBufferPlVSVolHeaderMetadata(void*, int) {}
void FclRestore::OnBufferPlVSVolHeaderMetadataEof(void*, int) {}
void FclRestore::OnBufferPlDmSiLink(void*, int) {}
void FclRestore::OnBufferPlFsCldedup(void*, int) {}
void FclRestore::OnBufferPlFSSystemStateItemMetadataHdr(void*, int) {}

void FclRestore::OnBufferPlFsOptHdr3(void*, int) {
    FSR_LOG(0, "WARNING:  Ignoring PL_FS_OPT_HDR3 buffer as not relevant on Unix.");
}
void FclRestore::OnBufferPlFsOptHdr4(void*, int) {
    FSR_LOG(0, "WARNING:  Ignoring PL_FS_OPT_HDR4 buffer as not relevant on Unix.");
}
