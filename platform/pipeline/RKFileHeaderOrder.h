// Platform routines on the archive item header.
#pragma once

#include "RKFileHeader.h"

// Brings a just-converted header (host order) up to the layout the engine reads, in place.
// The archives this platform writes carry version 0 (HFS flags in one byte) or version 1 (HFS flags
// as one big-endian word); both are read as they are, so for them nothing changes. For every
// version the only repair is terminating the name at its last byte, which a converted header
// already is; so applying it twice, or to a header made by the engine, changes nothing.
void RKFileHeaderVersionFix(RKFileHeader* header);

// Whole-header byte-order conversion, the same in both directions (host to network and back):
// the 23 integer fields are swapped on a little-endian host and copied on a big-endian one, the
// four HFS bytes are copied as they are, and the name is copied up to its NUL within 1028 bytes
// and NUL-filled behind it (so no stale bytes of a made-up header leave the process).
// src and dst may be the same record.
void ConvertRKFileHeaderByteOrder(const RKFileHeader* src, RKFileHeader* dst);
