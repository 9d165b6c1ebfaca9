// Decoding of XML-encoded option messages (options/CNMessageBase.h).
#pragma once

#include <string>

#include "options/CNMessageBase.h"

class XMLDecoder {
public:
    // 0 when text decodes into message; flags are reserved (pass 0).
    static int unSerialize(CNMessageBase& message, const std::string& text, int flags);
};

namespace TMMsg {
// The map entry of a mapped restore: field 1 the source, field 2 the destination.
class MapFilePath : public CNMessageBase {
public:
    MapFilePath() : CNMessageBase(12, 130) {}
};
}  // namespace TMMsg
