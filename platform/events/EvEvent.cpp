/*
 * Gathers typed arguments streamed into an event object and, when the event is raised, reports
 * them with a fixed text looked up by identifier. Raising drains the arguments first, so they must
 * be streamed in before the call and the next event starts with none. The same event then goes out
 * twice: through the log writer, and as one line appended to the events file in the log directory,
 * or to standard error without a directory. A lock in each object guards its arguments; one lock
 * for the process guards the events file.
 */
#include "events/EvEvent.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "FsrMessageIds.h"
#include "events/CLogWriterInterface.h"
#include "fileio/HbConfigFile.h"

namespace {

const char kEventsFileName[] = "events.log";

// The table is searched from the top and the first entry with the id wins, so a second entry for
// an id would never be printed. Texts are printed through "%s", so a percent sign in one is plain
// text.
struct CatalogueEntry {
    unsigned int id;
    const char* text;
};

// Texts of the identifiers the engine raises or prints.
const CatalogueEntry kCatalogue[] = {
    {FSR_ERR_INSUFFICIENT_MEMORY, "Insufficient memory for process execution."},
    {FSR_ERR_NO_MEMORY, "Could not create the restore object of the item."},
    {FSR_ERR_UNRECOGNIZED_MESSAGE, "Unrecognized message received by the restore process."},
    {FSR_ERR_WRITE, "Write error on the destination file."},
    {FSR_ERR_CLOSE_STEP, "The item was written, but its owner, mode, times or attributes could not be set."},
    {FSR_ERR_CREATE, "Failed to create the item at the destination."},
    {FSR_ERR_BAD_PATH, "The item's name would place it outside the destination (a \"..\" component); it was refused."},
    {FSR_ERR_IMPERSONATION, "Could not impersonate the restore user."},
    {FSR_ERR_RESTORE_FAILED, "Failed to restore the item."},
    {FSR_ERR_NOT_NEWER, "The item on disk is not older than the archived one; it was skipped."},
    {FCL_ERR_DISK_FULL, "No room is left at the destination."},
    {FSR_ERR_TEXT_BUSY, "The destination file is busy (a running program); it was not replaced."},
    {FSR_ERR_MAPPING, "The item is not covered by the mapping; it was skipped."},
    {FSR_ERR_TRANSLATE, "The item has no destination in the mapping; it was skipped."},
    {FSR_ERR_NOT_ASKED_FOR, "No source path of the job covers the item: the job did not ask for it; it was skipped."},
    {FSR_ERR_ENGINE_NAME,
     "The item's name is one the restore makes for its own work (a temporary name, one a replaced folder is set "
     "aside under, or the companion file (\"._\" and its name) of a macOS item restored before it); it was skipped, "
     "as anything at that name would be taken for the restore's own."},
    {FSR_ERR_ARCHIVE_READ, "The item could not be read from the archive."},
    {FSR_EVT_ACL_UNSUPPORTED, "ACLs and attributes are not compatible with this file system; they were not restored."},
    {FSR_ERR_ACL_APPLY, "Its data is in place, but its ACLs or extended attributes could not be set."},
    {FSR_ERR_SKIPPED, "The item was skipped."},
    {FSR_MSG_ID_RESULT_DETAIL, "Not restored:"},
    {FSR_MSG_ID_RESULT_NOTE, "Note:"},
    {FSR_ERR_SYNC_CONFLICT_NAME, "The item was restored under a conflict name."},
    {FSR_ERR_STUB_NOT_RESTORABLE, "The stub could not be restored at this destination."},
    {FSR_ERR_RESTORE_USER, "The restore user is not valid on this client."},
    {FSR_ERR_DEST_HELD,
     "Another job is restoring into the same destination; this job was refused before it touched anything there."},
    {FSR_ERR_NO_PHOTO, "The item names no photo; nothing to restore."},
    {FSR_ERR_RENAMED, "The item was restored with a different name."},
    {FSR_ERR_LOG_NOT_LISTED,
     "The item was restored, but it is left out of the list of restored log files: its name holds a line feed or "
     "a carriage return, which the list cannot carry."},
    {FSR_ERR_PART_KEPT,
     "The item was restored, but something is kept beside it: what is left of the item that stood at its name, or "
     "what stands under its temporary name."},
    {FSR_ERR_LEFTOVER_KEPT,
     "The item was restored; something found beside it, at a name the restore uses for its own work, was left as it "
     "is (named here)."},
    {FSR_ERR_CLOUD_CONNECTION, "Connection to the cloud storage failed."},
    {FSR_ERR_CLOUD_RESTORE, "The item could not be restored to the cloud storage."},
    {FSR_ERR_NOT_OVERWRITTEN, "The item was not written at the destination."},
    {FSR_ERR_VALIDATED_ONLY, "The item was validated only."},
    {FSR_ERR_ACL_PASSTHROUGH, "The item does not meet the ACL pass-through condition; it was skipped."},
    {FSR_ERR_NO_READ_PERMISSION, "The restore user may not read the item; it was skipped."},
    {FSR_CODE_SKIPPED_BY_RULE, "The item was skipped."},
    {FSR_MSG_VM_SKIPPED, "The virtual machine skipped the item; it was not restored there."},
    {FSR_EVT_UFSDUMP_LEFT, "The file was restored in a format that cannot be expanded on this platform."},
    // Causes named beside an item's code.
    {FSR_CAUSE_LINK_OUTSIDE, "A symbolic link on its path leads outside the destination."},
    {FSR_CAUSE_RESTORED_LINK,
     "A symbolic link the job does not go through is on its path: one it restored, or one it found at a folder's "
     "name and kept."},
    {FSR_CAUSE_NO_PERMISSION, "Permission denied at the destination."},
    {FSR_CAUSE_READ_ONLY, "The destination file system is read-only."},
    {FSR_CAUSE_NOT_A_FOLDER, "Something other than a folder is in the way on its path."},
    {FSR_CAUSE_FOLDER_IN_PLACE, "A folder is where the item goes."},
    {FSR_CAUSE_DISK_FULL, "The destination file system is full."},
    {FSR_CAUSE_NAME_TOO_LONG, "A name on its path is too long for the destination file system."},
    {FSR_CAUSE_SOCKET_SETTING, "Sockets are skipped by the settings (nRestoreSockets)."},
    {FSR_CAUSE_NOT_AT_DEST, "It does not exist at the destination, and the job restores only existing items."},
    {FSR_CAUSE_LINK_NOT_DONE,
     "The hard link was not completed: the file it links to was not restored, or the link could not be made."},
    {FSR_CAUSE_LINK_NOT_NEWER, "The hard link's name holds an item that is not older; it was not replaced."},
    {FSR_CAUSE_IO_ERROR, "The destination reported an input/output error."},
    {FSR_CAUSE_DEVICE_SETTING,
     "Device nodes and FIFOs are made only when the settings ask for them (nCreateRawDeviceOnRestore), and none was at "
     "the destination."},
    {FSR_CAUSE_NO_OVERWRITE, "It exists there, and the job does not overwrite existing items."},
    {FSR_CAUSE_DENY_LIST, "It is the agent's own backup deny list, which a restore never replaces."},
    {FSR_CAUSE_TOO_MANY_OPEN, "Too many files are open in the restore process or on the system."},
    {FSR_CAUSE_TOO_MANY_LINKS, "The file it links to has as many hard links as the destination file system allows."},
    {FSR_CAUSE_MOUNT_BELOW,
     "Another file system is mounted in the folder at its name; the folder was not replaced and nothing of it was "
     "removed."},
    {FSR_CAUSE_CROSS_DEVICE,
     "The destination file system refused to put the item in place by a rename or link (it answered that the names "
     "are on different file systems)."},
    {FSR_CAUSE_FOREIGN_LINK,
     "A symbolic link on its way could have been put there by a user who may not write where it leads (its owner, "
     "or someone who may write the folder that holds it); it was not followed (the log names the link and its "
     "owner)."},
    {FSR_CAUSE_FOLDER_KEPT_ASIDE, "The folder that stood at its name is kept under the name given here."},
    {FSR_CAUSE_LINKED_FOLDER,
     "Its name is a symbolic link to a folder: the items below were restored where it leads, and the link and that "
     "folder were left as they were."},
    {FSR_CAUSE_UNTRUSTED_LINK,
     "A symbolic link on its way to a device could have been made by another user (it, or a folder above it down "
     "from the destination, belongs to or may be changed by someone other than root or the agent's user)."},
    {FSR_CAUSE_ACL_ONLY_OTHER,
     "The job sets only ACLs and attributes, and what is at the destination is not an item of this kind (or is a file "
     "with other hard links); it was left as it was."},
    {FSR_CAUSE_COMPANION_KEPT,
     "Its companion file (\"._\" and its name: resource fork and Finder information) is there and the job keeps it "
     "(not older than the archived item, or the job does not overwrite); the file and its companion were both left as "
     "they were."},
    {FSR_CAUSE_COMPANION_TAKEN,
     "Its companion file (\"._\" and its name: resource fork and Finder information) would go where an archived "
     "item of that name was restored before it; the file was not restored, and that item was left as it was."},
    {FSR_CAUSE_NOT_A_STUB, "It is not a stub, and the job restores only over stubs; it was left as it was."},
    {FSR_CAUSE_STUBS_ONLY_MISSING, "It is missing, and the job restores only over stubs; it was not made."},
    {FSR_CAUSE_VM_REFUSED, "The virtual machine refused the item."},
    {FSR_CAUSE_VM_REFUSED_FOLDER, "The virtual machine refused the folder."},
    {FSR_CAUSE_QUOTA, "The disk quota of the user the job writes as is used up at the destination."},
    {FSR_CAUSE_STOPPED, "The job was stopped before the item was whole."},
    {FSR_CAUSE_ARCHIVE_GONE,
     "The archive ends before the item does: the archive file of its rest is missing or empty."},
    {FSR_CAUSE_HSM_STATE_FOLDER,
     "The HSM state folder, where the stubs' recall watches are recorded, could not be used (the log says why)."},
    {FSR_CAUSE_CONTAINER_NOT_IN_JOB,
     "Its container file is no item of this job, and an extent is written only into a container the job restores; "
     "the file at the container's name was left as it was."},
    {FSR_CAUSE_OWNER_NEEDS_ROOT,
     "Only root may give an item another user's owner: run the restore as root, or restore as one user with "
     "--restore-as."},
    {FSR_CAUSE_LEFT_BESIDE,
     "Something stays under the hidden temporary name given here, beside the item: the item that stood at its name, "
     "which could not be removed, or what another user or a running job put there. A later job removes it only where "
     "nobody but root or the agent's user could have put it there."},
    {FSR_CAUSE_ACL_TOO_LARGE,
     "Its ACL has more entries than any Linux file system stores (8191 at most: the kernel passes an ACL as one "
     "attribute of up to 64 KiB), so it was not set."},
    {FSR_CAUSE_STUB_NOT_PLACED,
     "The stub's copy was not made: the stub it copies was not restored whole by this job (kept, or failed)."},
};

// Shared by all event objects of the process, unlike argsMutex_, which belongs to one object. It
// covers open, write and close of the events file; other processes are not held back by it and
// rely on the append mode.
std::mutex g_fileMutex;

// Any value other than the two named here reads as MINOR, so a new severity needs its own case.
const char* severityName(EvEvent::Severity s) {
    switch (s) {
    case EvEvent::CRITICAL: return "CRITICAL";
    case EvEvent::MAJOR: return "MAJOR";
    default: return "MINOR";
    }
}

// One argument as readable text; integers are read back from their little-endian bytes.
std::string argumentText(const EvArgument& a) {
    if (a.type == EvEvent::ARG_STRING) {
        std::string s(a.bytes.begin(), a.bytes.end());
        // A line break would split the event's line and '|' separates the arguments, so each
        // becomes a space: "a|b" is printed as "a b". The length does not change.
        for (char& c : s)
            if (c == '\n' || c == '\r' || c == '|') c = ' ';
        return s;
    }
    unsigned long long v = 0;
    // Starts at the last byte, the most significant one, and undoes addInteger: 2c 01 00 00 gives
    // 0x12c, which is 300. Without bytes the value stays 0.
    for (size_t i = a.bytes.size(); i > 0; --i) v = (v << 8) | a.bytes[i - 1];
    char buf[32];
    // The width decides how the sign is read back. Four bytes ff ff ff ff must pass through a
    // 32-bit type to print as -1; taken as a 64-bit number they would print as 4294967295.
    if (a.bytes.size() == 4)
        std::snprintf(buf, sizeof buf, "%d", static_cast<int>(static_cast<uint32_t>(v)));
    else
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
    return buf;
}

}  // namespace

EvEvent::EvEvent() = default;
EvEvent::EvEvent(long long jobId) : jobId_(jobId) {}
EvEvent::~EvEvent() = default;

// The caller chooses the width, which must be at most 8, since a shift by 64 bits or more is
// undefined. The argument is built before the lock is taken, so the lock covers only the append.
void EvEvent::addInteger(int type, uint64_t v, int bytes) {
    EvArgument a{type, {}};
    // Shifting puts the lowest byte first whatever the byte order of the machine, as argumentText
    // expects: 300 in four bytes becomes 2c 01 00 00.
    for (int i = 0; i < bytes; ++i) a.bytes.push_back(static_cast<unsigned char>((v >> (8 * i)) & 0xff));
    std::lock_guard<std::mutex> lock(argsMutex_);
    args_.push_back(std::move(a));
}

EvEvent& EvEvent::operator<<(int v) {
    addInteger(ARG_INT32, static_cast<uint32_t>(v), 4);
    return *this;
}
EvEvent& EvEvent::operator<<(unsigned int v) {
    addInteger(ARG_INT32, v, 4);
    return *this;
}
EvEvent& EvEvent::operator<<(long v) {
    // A long is stored in eight bytes even on platforms where it has four; the conversion extends
    // the sign, so -1 becomes eight ff bytes and reads back as -1.
    addInteger(ARG_INT64, static_cast<uint64_t>(v), 8);
    return *this;
}
EvEvent& EvEvent::operator<<(unsigned long v) {
    addInteger(ARG_INT64, v, 8);
    return *this;
}
EvEvent& EvEvent::operator<<(long long v) {
    addInteger(ARG_INT64, static_cast<uint64_t>(v), 8);
    return *this;
}
EvEvent& EvEvent::operator<<(unsigned long long v) {
    addInteger(ARG_INT64, v, 8);
    return *this;
}

EvEvent& EvEvent::operator<<(const char* text) {
    EvArgument a{ARG_STRING, {}};
    // A null text still adds an argument, an empty one, so the arguments after it keep their
    // positions. The bytes are stored without the terminating zero.
    if (text) a.bytes.assign(text, text + std::strlen(text));
    std::lock_guard<std::mutex> lock(argsMutex_);
    args_.push_back(std::move(a));
    return *this;
}

// Goes through the C string form, so the argument ends at the first zero byte of the text.
EvEvent& EvEvent::operator<<(const std::string& text) { return *this << text.c_str(); }

std::vector<EvArgument> EvEvent::takeArguments() {
    std::vector<EvArgument> out;
    std::lock_guard<std::mutex> lock(argsMutex_);
    // The swap takes the whole list and leaves an empty one in a single step under the lock, so no
    // argument is reported by two events. One streamed in after this point waits for the next
    // event.
    out.swap(args_);
    return out;
}

// Tells a known id from one for which evPrintf would only make up its "message 0x..." text.
bool EvEvent::isCatalogued(unsigned int id) {
    for (const CatalogueEntry& e : kCatalogue)
        if (e.id == id) return true;
    return false;
}

// Answers the number of characters stored, without the terminator, or -1 when there is no usable
// buffer. An unknown id is no failure.
int EvEvent::evPrintf(unsigned int id, char* buf, int bufLen, int /*flags*/) {
    if (!buf || bufLen <= 0) return -1;
    for (const CatalogueEntry& e : kCatalogue) {
        if (e.id == id) {
            int n = std::snprintf(buf, static_cast<size_t>(bufLen), "%s", e.text);
            // snprintf answers the length the text needs, not what was stored. For the 21
            // characters of "The item was skipped." and a bufLen of 10, n is 21 but the buffer
            // holds 9, so 9 is returned.
            return n < bufLen ? n : bufLen - 1;
        }
    }
    // The fallback keeps the number visible: id 0x2a gives "message 0x0000002a".
    int n = std::snprintf(buf, static_cast<size_t>(bufLen), "message 0x%08x", id);
    return n < bufLen ? n : bufLen - 1;
}

// Asks for the directory on each call, so a changed setting or override takes effect with the next
// event. Empty means that events go to standard error.
std::string EvEvent::eventsFilePath() {
    std::string dir = CLogWriterInterface::logDirectory();
    return dir.empty() ? std::string() : dir + "/" + kEventsFileName;
}

int EvEvent::CriticalEvent(unsigned int id, int arg1, int arg2) { return raise(CRITICAL, id, arg1, arg2); }
int EvEvent::MajorEvent(unsigned int id, int arg1, int arg2) { return raise(MAJOR, id, arg1, arg2); }
int EvEvent::MinorEvent(unsigned int id, int arg1, int arg2) { return raise(MINOR, id, arg1, arg2); }

// The result speaks only for the events file: 0 when the whole line was written, -1 otherwise. The
// log line goes out before that and its outcome is not reported. The arguments are used up in
// either case, so raising again after -1 would send the event without them.
int EvEvent::raise(Severity severity, unsigned int id, int arg1, int arg2) {
    char text[1024];
    evPrintf(id, text, sizeof text, 0);
    std::string argList;
    // The list is taken once, before the first pass, and its lock is already released while the
    // texts are built. The values 7 and "disk" give "7|disk".
    for (const EvArgument& a : takeArguments()) {
        if (!argList.empty()) argList += '|';
        argList += argumentText(a);
    }

    // No level test comes before this call, and write makes none itself, so the event reaches the
    // log at any detail level; -1 or 0 only marks the line. The writer cuts the message at
    // kMaxMessage, so a long argument list may end in "..." there.
    CLogWriterInterface::instance().write(severity == CRITICAL ? -1 : 0, "EvEvent::raise", __LINE__, jobId_.load(), 0,
                                          "%s event 0x%08x: %s [args: %s]", severityName(severity), id, text,
                                          argList.c_str());

    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    std::string line(64, '\0');
    int pre =
        std::snprintf(&line[0], line.size(), "%04d/%02d/%02d %02d:%02d:%02d %d ", tmv.tm_year + 1900, tmv.tm_mon + 1,
                      tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, static_cast<int>(getpid()));
    // Cuts off the unused zero bytes of the 64, which would otherwise land in the file.
    // "2024/05/06 07:08:09 4321 " leaves 25 characters.
    line.resize(pre > 0 ? static_cast<size_t>(pre) : 0);
    // Large enough for the longest text: 1023 characters from evPrintf and at most 53 for the job
    // id, severity, id and fixed parts. A larger text buffer needs a larger body, or the "[args: "
    // at the end is lost.
    char body[1200];
    std::snprintf(body, sizeof body, "job=%lld %s 0x%08x %s [args: ", jobId_.load(), severityName(severity), id, text);
    line += body;
    // The arguments are appended directly because they may be longer than body. Only this part is
    // capped, at 2048 bytes and without a mark, so the closing bracket and the line feed added
    // below are always present.
    line += argList.substr(0, 2048);
    std::snprintf(body, sizeof body, "] [%d %d]\n", arg1, arg2);
    line += body;

    // Finding the path takes the log writer's lock, so it is done before g_fileMutex is taken
    // rather than while holding it.
    std::string path = eventsFilePath();
    std::lock_guard<std::mutex> lock(g_fileMutex);
    // The log folder is named by the settings: the file is made only in a trusted folder.
    std::string why;
    // Opened anew for each event, so a file that was renamed or removed needs no special handling
    // here. When the open fails, the event is not sent to standard error instead; its log line has
    // already been handed to the writer.
    int fd = path.empty() ? STDERR_FILENO : HbOpenTrustedFile(path, O_WRONLY | O_APPEND | O_CREAT, 0640, &why);
    if (fd < 0) return -1;
    ssize_t w;
    do {
        // The line goes out in one append write, so lines of other processes do not land inside
        // it. Only a call interrupted before it wrote anything is repeated; a partial write is not
        // continued and ends in -1 below.
        w = ::write(fd, line.data(), line.size());
    } while (w < 0 && errno == EINTR);
    // Standard error belongs to the whole process and must stay open; only a descriptor opened
    // above is closed.
    if (fd != STDERR_FILENO) ::close(fd);
    return w == static_cast<ssize_t>(line.size()) ? 0 : -1;
}

// Unlike takeArguments this leaves the list in place: the caller gets a copy made under the lock,
// and the next event still carries the arguments.
std::vector<EvArgument> EvEvent::pendingArguments() const {
    std::lock_guard<std::mutex> lock(argsMutex_);
    return args_;
}
