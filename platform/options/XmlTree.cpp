/*
 * Turns a text into a tree of XmlElement by recursive descent. XmlParse checks the size and runs a
 * Parser, whose document() handles the top level; element() reads a start tag and hands over to
 * content(), which calls element() again for a child. The methods share the position m_pos and
 * return false once something is refused, with the reason kept by fail(). After a refusal the
 * caller gets an emptied root, not a partial tree.
 */
#include "options/XmlTree.h"

#include <cstdint>
#include <cstring>

namespace {

// Nesting and size bounds: task options are short texts; deeper or larger input is refused.
constexpr size_t kMaxDepth = 64;
// 1,048,576 bytes; XmlParse tests this before parsing, and a text of exactly this length still
// passes.
constexpr size_t kMaxText = 1u << 20;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Judges single bytes, not code points: any byte from 0x80 up counts as part of a name, so UTF-8
// names pass undecoded. The cast matters where plain char is signed, since such bytes would
// otherwise compare as negative.
bool isNameStart(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || u == ':' || u >= 0x80;
}
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// The lead byte takes the top bits and each following byte six more. U+20AC gives E2 (0xE0 | 2),
// 82 (0x80 | 0x02) and AC (0x80 | 0x2C). reference() has already refused 0, surrogates and values
// above 0x10FFFF, so four bytes are enough.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

class Parser {
public:
    explicit Parser(const std::string& s) : m_s(s) {}

    // White space, comments and processing instructions may stand before and after the root.
    // Reaching the end of the text succeeds only if a root was read, so an empty text is refused.
    bool document(XmlElement& root) {
        bool haveRoot = false;
        for (;;) {
            skipSpace();
            if (m_pos >= m_s.size()) break;
            if (m_s[m_pos] != '<') return fail("text outside the root element");
            if (startsWith("<?")) {
                if (!skipPast("?>")) return fail("unterminated processing instruction");
            } else if (startsWith("<!--")) {
                if (!comment()) return false;
            } else if (startsWith("<!")) {
                // Comments begin with "<!" too, so they have to be tested before this branch.
                return fail("document types are not accepted");
            } else {
                if (haveRoot) return fail("a second root element");
                if (!element(root, 1)) return false;
                haveRoot = true;
            }
        }
        return haveRoot || fail("no root element");
    }

    std::string reason;

private:
    // Keeps the first reason only, and returns false so that callers can write "return fail(...)".
    bool fail(const char* why) {
        if (reason.empty()) reason = why;
        return false;
    }
    // A remainder shorter than p compares unequal, so near the end of the text the answer is
    // simply false.
    bool startsWith(const char* p) const { return m_s.compare(m_pos, strlen(p), p) == 0; }
    void skipSpace() {
        while (m_pos < m_s.size() && isSpace(m_s[m_pos])) ++m_pos;
    }
    bool skipPast(const char* end) {
        size_t at = m_s.find(end, m_pos);
        if (at == std::string::npos) return false;
        m_pos = at + strlen(end);
        return true;
    }
    bool comment() {
        // The search starts behind the four characters of "<!--". The first "--" found must belong
        // to "-->", because XML forbids it inside a comment: "<!-- a -- b -->" is refused.
        size_t at = m_s.find("--", m_pos + 4);
        if (at == std::string::npos || m_s.compare(at, 3, "-->") != 0) return fail("malformed comment");
        m_pos = at + 3;
        return true;
    }
    bool name(std::string& out) {
        if (m_pos >= m_s.size() || !isNameStart(m_s[m_pos])) return fail("a name was expected");
        size_t start = m_pos;
        while (m_pos < m_s.size() && isNameChar(m_s[m_pos])) ++m_pos;
        out.assign(m_s, start, m_pos - start);
        return true;
    }
    // After '&': one entity or character reference, appended to out.
    bool reference(std::string& out) {
        size_t semi = m_s.find(';', m_pos);
        // Ten characters between '&' and ';' hold the largest code point, "#x10FFFF" (8
        // characters), with two leading zeros to spare.
        if (semi == std::string::npos || semi - m_pos > 10) return fail("unterminated reference");
        std::string ref = m_s.substr(m_pos, semi - m_pos);
        m_pos = semi + 1;
        if (ref == "amp")
            out += '&';
        else if (ref == "lt")
            out += '<';
        else if (ref == "gt")
            out += '>';
        else if (ref == "quot")
            out += '"';
        else if (ref == "apos")
            out += '\'';
        else if (ref.size() > 1 && ref[0] == '#') {
            // Only a small x marks hexadecimal, as in XML; "&#X41;" fails below because X is no
            // digit.
            bool hex = ref[1] == 'x';
            size_t i = hex ? 2 : 1;
            if (i >= ref.size()) return fail("empty character reference");
            uint32_t cp = 0;
            for (; i < ref.size(); ++i) {
                char c = ref[i];
                uint32_t d;
                if (c >= '0' && c <= '9')
                    d = static_cast<uint32_t>(c - '0');
                else if (hex && c >= 'a' && c <= 'f')
                    d = static_cast<uint32_t>(c - 'a' + 10);
                else if (hex && c >= 'A' && c <= 'F')
                    d = static_cast<uint32_t>(c - 'A' + 10);
                else
                    return fail("bad character reference");
                cp = cp * (hex ? 16 : 10) + d;
                // Tested after every digit, so cp is at most 0x10FFFF when it is multiplied again
                // and cannot overflow 32 bits, however many digits follow.
                if (cp > 0x10FFFF) return fail("character reference out of range");
            }
            if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return fail("character reference out of range");
            appendUtf8(out, cp);
        } else {
            return fail("unknown entity");
        }
        return true;
    }
    // The value ends at the same kind of quote that opened it, so the other kind may appear
    // inside. Characters are kept as they stand, line breaks included; only references are
    // resolved.
    bool attributeValue(std::string& out) {
        if (m_pos >= m_s.size() || (m_s[m_pos] != '"' && m_s[m_pos] != '\'')) return fail("unquoted attribute value");
        char quote = m_s[m_pos++];
        for (;;) {
            if (m_pos >= m_s.size()) return fail("unterminated attribute value");
            char c = m_s[m_pos++];
            if (c == quote) return true;
            if (c == '<') return fail("'<' in an attribute value");
            if (c == '&') {
                if (!reference(out)) return false;
            } else {
                out += c;
            }
        }
    }
    // At '<' of a start tag.
    bool element(XmlElement& el, size_t depth) {
        // The root has depth 1 and content() passes depth + 1, so 64 levels are read and the 65th
        // is refused. This bounds the recursion, and with it the stack.
        if (depth > kMaxDepth) return fail("elements nested too deeply");
        ++m_pos;
        if (!name(el.name)) return false;
        for (;;) {
            size_t before = m_pos;
            skipSpace();
            if (m_pos >= m_s.size()) return fail("unterminated start tag");
            if (startsWith("/>")) {
                m_pos += 2;
                return true;
            }
            if (m_s[m_pos] == '>') {
                ++m_pos;
                break;
            }
            // An unmoved m_pos means that no white space was skipped, as between the two
            // attributes in a="1"b="2". The tests for "/>" and ">" come first because a tag may
            // end without a space.
            if (m_pos == before) return fail("attributes must be separated by white space");
            std::string attrName, value;
            if (!name(attrName)) return false;
            skipSpace();
            if (m_pos >= m_s.size() || m_s[m_pos] != '=') return fail("'=' expected after an attribute name");
            ++m_pos;
            skipSpace();
            if (!attributeValue(value)) return false;
            // Must run before the new pair is added, or the attribute would find itself.
            if (el.attribute(attrName)) return fail("duplicate attribute");
            el.attributes.emplace_back(attrName, value);
        }
        return content(el, depth);
    }
    // Runs from behind the start tag to the matching end tag. Character data around children is
    // joined into one string: "a<b/>c" inside an element gives the text "ac".
    bool content(XmlElement& el, size_t depth) {
        for (;;) {
            if (m_pos >= m_s.size()) return fail("unterminated element");
            char c = m_s[m_pos];
            if (c == '&') {
                ++m_pos;
                if (!reference(el.text)) return false;
            } else if (c != '<') {
                el.text += c;
                ++m_pos;
            } else if (startsWith("</")) {
                m_pos += 2;
                std::string endName;
                if (!name(endName)) return false;
                skipSpace();
                if (m_pos >= m_s.size() || m_s[m_pos] != '>') return fail("malformed end tag");
                ++m_pos;
                // Crossed tags fail here: in "<a><b></a></b>" the open element is b when "</a>"
                // arrives.
                if (endName != el.name) return fail("end tag does not match its start tag");
                return true;
            } else if (startsWith("<![CDATA[")) {
                // 9 is the length of "<![CDATA[". The contents are copied raw, without resolving
                // references: for "<![CDATA[a&b]]>" at position 0, "]]>" is at 12 and 12 - 0 - 9 =
                // 3 characters are taken.
                size_t at = m_s.find("]]>", m_pos + 9);
                if (at == std::string::npos) return fail("unterminated CDATA section");
                el.text.append(m_s, m_pos + 9, at - m_pos - 9);
                m_pos = at + 3;
            } else if (startsWith("<!--")) {
                if (!comment()) return false;
            } else if (startsWith("<?")) {
                if (!skipPast("?>")) return fail("unterminated processing instruction");
            } else if (startsWith("<!")) {
                return fail("declarations are not accepted inside elements");
            } else {
                // The child is filled in place. The reference stays valid during the call, because
                // the recursion adds to the child's own vector, not to this one.
                el.children.emplace_back();
                if (!element(el.children.back(), depth + 1)) return false;
            }
        }
    }

    // A reference, not a copy: the text must outlive the parser.
    const std::string& m_s;
    size_t m_pos = 0;
};

}  // namespace

// The pointer leads into this element's own vector and is good only until the attributes change or
// the element goes away.
const std::string* XmlElement::attribute(const std::string& attrName) const {
    for (const auto& a : attributes)
        if (a.first == attrName) return &a.second;
    return nullptr;
}

int XmlParse(const std::string& text, XmlElement& root, std::string* reason) {
    // Emptied before the size test, so an earlier tree does not survive a refusal.
    root = XmlElement();
    if (text.size() > kMaxText) {
        if (reason) *reason = "text too long";
        return 1;
    }
    Parser p(text);
    if (!p.document(root)) {
        if (reason) *reason = p.reason;
        root = XmlElement();
        return 1;
    }
    return 0;
}
