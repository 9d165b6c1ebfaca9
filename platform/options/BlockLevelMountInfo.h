// XML option messages of the block-level live restore. Only the shape of the text is checked
// here: one well-formed element tree (options/XmlTree.h).
#pragma once

#include "options/CNMessageBase.h"

namespace Fkt {
class BlockLevelMountInfo : public CNMessageBase {
public:
    BlockLevelMountInfo() : CNMessageBase(0x16, 0xe4) {}
};
}  // namespace Fkt
