/*
 * Lets the message decode the text itself and returns its result.
 */
#include "options/XMLDecoder.h"

int XMLDecoder::unSerialize(CNMessageBase& message, const std::string& text, int) {
    return message.unserialize(text.c_str());
}
