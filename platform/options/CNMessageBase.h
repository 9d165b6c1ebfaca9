// XML-encoded option messages. A message is known by its family and id; unserialize accepts one
// well-formed document (options/XmlTree.h). For the messages whose layout this host knows (the
// map entry of a mapped restore, TMMsg::MapFilePath), the document must have exactly that layout:
// its root element, and only its field elements, each holding text only and given at most once.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class CNMessageBase {
public:
    CNMessageBase(int family, int id) : m_family(family), m_id(id) {}
    virtual ~CNMessageBase() = default;
    // 0 when the XML text parses (and fits the message's layout where that is known).
    virtual int unserialize(const char* xml);
    const std::string& getXml() const { return m_xml; }

    // A text field of a decoded message: field number, field kind, message hash and field hash
    // must all name the same field of this message's layout; empty when they do not or when the
    // document did not carry the field.
    std::string getstring(int field, int kind, uint32_t messageHash, uint32_t fieldHash) const;

protected:
    int m_family;
    int m_id;
    std::string m_xml;
    std::map<int, std::string> m_fields;
};
