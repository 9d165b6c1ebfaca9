/*
 * Accepts text as a message when its tags form one balanced element tree, using a stack of open
 * element names that each closing tag must match at the top. The text is stored in m_xml after the
 * whole scan has passed, so a failed call returns 1 and leaves the earlier text in place.
 */
#include "options/BlockLevelMountInfo.h"

#include <cctype>
#include <vector>

int CNMessageBase::unserialize(const char* xml) {
    if (!xml) return 1;
    std::string s(xml);
    std::vector<std::string> open;
    size_t i = 0;
    bool sawRoot = false;
    while (i < s.size()) {
        if (s[i] != '<') {
            if (open.empty() && !std::isspace(static_cast<unsigned char>(s[i]))) return 1;
            ++i;
            continue;
        }
        size_t close = s.find('>', i);
        if (close == std::string::npos) return 1;
        std::string tag = s.substr(i + 1, close - i - 1);
        i = close + 1;
        if (tag.empty()) return 1;
        if (tag[0] == '?' || tag[0] == '!') continue;  // declaration or comment
        if (tag[0] == '/') {
            std::string name = tag.substr(1);
            if (open.empty() || open.back() != name) return 1;
            open.pop_back();
            continue;
        }
        if (open.empty() && sawRoot) return 1;  // a second root
        bool selfClosing = tag.back() == '/';
        size_t end = 0;
        while (end < tag.size() && !std::isspace(static_cast<unsigned char>(tag[end])) && tag[end] != '/') ++end;
        std::string name = tag.substr(0, end);
        if (name.empty()) return 1;
        sawRoot = true;
        if (!selfClosing) open.push_back(name);
    }
    if (!open.empty() || !sawRoot) return 1;
    m_xml = s;
    return 0;
}
