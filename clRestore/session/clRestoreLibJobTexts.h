// The texts a job leaves for its host beside its outcome (bodies: clRestoreLibJobTexts.cpp): why
// it failed, why its results file or its log list could not be saved whole, what the log list's
// writer left, and the options it could not act on. Any thread sets and reads them, under the one
// lock of the record. The session is one of these (session/clRestoreLib.h).
#ifndef CLRESTORE_CLRESTORELIBJOBTEXTS_H
#define CLRESTORE_CLRESTORELIBJOBTEXTS_H

#include <mutex>
#include <string>
#include <vector>

class FsrJobTexts {
public:
    // Stores the job's failure reason (at most 1023 characters); any thread.
    void setFailureText(const char* text);
    std::string getFailureText() const;
    // Why the results file could not be saved whole at restore end ("" when it was): the items
    // are restored, but their record may be lost, which the host must not report as success.
    void setResultsSaveError(const std::string& text);
    std::string getResultsSaveError() const;
    // Why a PostgreSQL log restore's list of log files could not be written whole ("" when it
    // was, or none was due): the job has failed then; any thread.
    void setLogListError(const std::string& text);
    std::string getLogListError() const;
    // What the log list's writer found at its temporary name and left (named in the summary).
    void setLogListNote(const std::string& text);
    std::string getLogListNote() const;
    // A job option asked for that could not act: the job goes on, the host names it; any thread.
    void noteOptionNotActed(const std::string& text);
    std::vector<std::string> getOptionsNotActed() const;

private:
    char m_failureText[1024] = {};
    std::string m_resultsSaveError;
    std::string m_logListError;
    std::string m_logListNote;
    std::vector<std::string> m_optionsNotActed;
    mutable std::mutex m_lock;
};

#endif
