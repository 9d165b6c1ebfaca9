// The XML reader of task options on its own, and the option-message decoder built on it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "options/XMLDecoder.h"
#include "options/XmlTree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    XmlElement root;
    std::string reason;
    XmlParse(text, root, &reason);
    TMMsg::MapFilePath entry;
    XMLDecoder::unSerialize(entry, text, 0);
    return 0;
}
