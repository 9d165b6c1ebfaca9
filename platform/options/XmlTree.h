// A small, strict reader of the XML texts that task options carry: one root element with nested
// elements, attributes (single or double quoted), character data, the five predefined entities,
// numeric character references, CDATA sections, comments and processing instructions. Anything
// else (document types, unknown entities, unbalanced or crossed tags, a second root, text outside
// the root, duplicate attributes) is refused, so nothing half-read reaches the engine.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct XmlElement {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string text;  // character data directly inside the element, entities resolved
    std::vector<XmlElement> children;

    // The attribute's value, or null when the element has none of that name.
    const std::string* attribute(const std::string& attrName) const;
};

// 0 when text is one well-formed document (root filled), otherwise non-zero with a short reason.
int XmlParse(const std::string& text, XmlElement& root, std::string* reason = nullptr);
