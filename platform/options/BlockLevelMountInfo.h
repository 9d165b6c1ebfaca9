// XML option messages of the block-level live restore. Only the shape of the text is checked
// here: one well-formed element tree (balanced, properly nested tags; attributes and text allowed).
#pragma once

#include <string>

class CNMessageBase {
public:
    CNMessageBase(int family, int id) : m_family(family), m_id(id) {}
    virtual ~CNMessageBase() = default;
    // 0 when the XML text parses, non-zero otherwise.
    virtual int unserialize(const char* xml);
    const std::string& getXml() const { return m_xml; }

protected:
    int m_family;
    int m_id;
    std::string m_xml;
};

namespace Fkt {
class BlockLevelMountInfo : public CNMessageBase {
public:
    BlockLevelMountInfo() : CNMessageBase(0x16, 0xe4) {}
};
}  // namespace Fkt
