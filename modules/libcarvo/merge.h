// MP4 merge: appends a second MP4 file to a first one without re-encoding, writing
// "<output>.tmp" and then putting it in place of the output without losing an existing
// file. The export itself, carvo_merge, is declared in libcarvo.h.
#ifndef CARVO_MERGE_H
#define CARVO_MERGE_H

#include "modules/libcarvo/libcarvo.h"

#endif
