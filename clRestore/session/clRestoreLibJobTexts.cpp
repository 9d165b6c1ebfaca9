// The job's texts for its host (session/clRestoreLibJobTexts.h).
#include "session/clRestoreLibJobTexts.h"

#include <cstdio>

// Keeps the job's texts as last-value-wins strings, plus a growing list of options not acted on.
// Setters and getters take m_lock for their whole body, and getters return copies, so a caller
// never holds a reference into text another thread may replace. The lock is not recursive, so no
// method here may call another while holding it.
void FsrJobTexts::setFailureText(const char* text) {
    std::lock_guard<std::mutex> g(m_lock);
    std::snprintf(m_failureText, sizeof(m_failureText), "%s", text ? text : "");
}

std::string FsrJobTexts::getFailureText() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_failureText;
}

void FsrJobTexts::setResultsSaveError(const std::string& text) {
    std::lock_guard<std::mutex> g(m_lock);
    m_resultsSaveError = text;
}

void FsrJobTexts::setLogListError(const std::string& text) {
    std::lock_guard<std::mutex> g(m_lock);
    m_logListError = text;
}

std::string FsrJobTexts::getLogListError() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_logListError;
}

void FsrJobTexts::setLogListNote(const std::string& text) {
    std::lock_guard<std::mutex> g(m_lock);
    m_logListNote = text;
}

std::string FsrJobTexts::getLogListNote() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_logListNote;
}

std::string FsrJobTexts::getResultsSaveError() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_resultsSaveError;
}

void FsrJobTexts::noteOptionNotActed(const std::string& text) {
    std::lock_guard<std::mutex> g(m_lock);
    // Appends without looking for duplicates: the same text noted twice is listed twice, in order
    // of arrival.
    m_optionsNotActed.push_back(text);
}

std::vector<std::string> FsrJobTexts::getOptionsNotActed() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_optionsNotActed;
}
