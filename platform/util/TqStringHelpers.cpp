#include "TqStringHelpers.h"

#include "events/CLogWriterInterface.h"
#include "threads/HbThread.h"
#include <strings.h>

#include <cstdlib>
#include <cstring>

int _strnicmp(const char* a, const char* b, size_t n) { return strncasecmp(a, b, n); }

int32_t StringValidateDestA(const char* dest, size_t size, size_t max) {
    if (size == 0 || size > max || dest == nullptr) return STRSAFE_E_INVALID_PARAMETER;
    return STRSAFE_S_OK;
}

int32_t StringCopyWorkerA(char* dest, size_t size, size_t* newLength, const char* src, size_t maxCopy) {
    if (dest == nullptr || size == 0) return STRSAFE_E_INVALID_PARAMETER;
    int32_t result = STRSAFE_S_OK;
    size_t copied = 0;
    if (src) {
        while (size != 0 && maxCopy != 0 && *src != '\0') {
            *dest++ = *src++;
            --size;
            --maxCopy;
            ++copied;
        }
    }
    if (size == 0) {
        // No room for the terminator: give back the last character.
        --dest;
        --copied;
        result = STRSAFE_E_INSUFFICIENT_BUFFER;
    }
    *dest = '\0';
    if (newLength) *newLength = copied;
    return result;
}

int32_t StringCbCopyA(char* dest, size_t size, const char* src) {
    const int32_t valid = StringValidateDestA(dest, size, STRSAFE_MAX_CCH);
    if (valid != STRSAFE_S_OK) return valid;
    return StringCopyWorkerA(dest, size, nullptr, src, STRSAFE_MAX_CCH - 1);
}

uint32_t GetCurrentThreadId() {
    // The kernel thread id: unlike a cut-down pthread_t it is never shared by two live threads.
    return HbThread::currentThreadId();
}

std::string restoreOutTranslate(const char* name) {
    std::string out;
    restoreOutTranslateAppend(out, name);
    return out;
}

void restoreOutTranslateAppend(std::string& out, const char* name) {
    if (!name) return;
    // Runs without a line break are copied whole. One pass gives the same text as replacing CRs
    // first and LFs after: neither marker holds a CR or LF.
    for (const char* p = name;;) {
        const size_t run = std::strcspn(p, "\r\n");
        out.append(p, run);
        p += run;
        if (!*p) return;
        out += *p == '\r' ? "<CR>" : "<LF>";
        ++p;
    }
}

char* myStrdup(const char* s) {
    if (!s) return nullptr;
    const size_t len = std::strlen(s);
    char* copy = static_cast<char*>(std::calloc(len + 21, 1));
    if (!copy) {
        FSR_LOG(-1, "not enough memory for %d bytes", static_cast<int>(len));
        return nullptr;
    }
    std::memcpy(copy, s, len);
    return copy;
}
