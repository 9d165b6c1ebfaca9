/*
 * Decodes XML messages against a small table of layouts and hands out their text fields.
 * unserialize picks the layout by family and id, checks the parsed tree against it and fills
 * m_fields by field number; getstring later looks up the same layout and returns a field when the
 * caller's numbers and hashes agree with it. A message without a layout keeps its XML but has no
 * readable fields.
 */
#include "options/CNMessageBase.h"

#include "options/XmlTree.h"

namespace {

struct FieldLayout {
    int number;
    int kind;
    uint32_t hash;
    const char* element;
};

struct MessageLayout {
    int family;
    int id;
    uint32_t hash;
    const char* root;
    // Both slots must be filled in: unserialize compares the element pointer of each with a child
    // name, and a null there would be invalid.
    FieldLayout fields[2];
};

// The map entry of a mapped restore: <MapFilePath><srcPath>..</srcPath><destPath>..</destPath></MapFilePath>.
const MessageLayout kLayouts[] = {
    {12, 130, 0x0c8f451d, "MapFilePath", {{1, 1, 0x00bebae0, "srcPath"}, {2, 5, 0x00ef6553, "destPath"}}},
};

const MessageLayout* layoutOf(int family, int id) {
    for (const MessageLayout& l : kLayouts)
        if (l.family == family && l.id == id) return &l;
    return nullptr;
}

bool onlySpace(const std::string& s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    return true;
}

}  // namespace

int CNMessageBase::unserialize(const char* xml) {
    // Cleared first, so a failure leaves the message empty rather than holding the previous
    // document. The argument must therefore not point into this object's own getXml() text.
    m_xml.clear();
    m_fields.clear();
    if (!xml) return 1;
    XmlElement root;
    if (XmlParse(xml, root) != 0) return 1;
    std::map<int, std::string> fields;
    if (const MessageLayout* layout = layoutOf(m_family, m_id)) {
        if (root.name != layout->root || !root.attributes.empty() || !onlySpace(root.text)) return 1;
        for (const XmlElement& child : root.children) {
            const FieldLayout* field = nullptr;
            for (const FieldLayout& f : layout->fields)
                if (child.name == f.element) field = &f;
            if (!field || !child.attributes.empty() || !child.children.empty()) return 1;
            // A second srcPath fails here, whereas a missing destPath is accepted and later reads
            // as empty.
            if (!fields.emplace(field->number, child.text).second) return 1;
        }
    }
    m_fields.swap(fields);
    m_xml = xml;
    return 0;
}

std::string CNMessageBase::getstring(int field, int kind, uint32_t messageHash, uint32_t fieldHash) const {
    const MessageLayout* layout = layoutOf(m_family, m_id);
    if (!layout || layout->hash != messageHash) return std::string();
    for (const FieldLayout& f : layout->fields) {
        if (f.number != field) continue;
        if (f.kind != kind || f.hash != fieldHash) return std::string();
        auto it = m_fields.find(field);
        return it == m_fields.end() ? std::string() : it->second;
    }
    return std::string();
}
