// Media information: describes a media file's duration, bit rate and its last video and
// last audio stream as a parameter dictionary. The export itself, carvo_media_info, is
// declared in libcarvo.h; the host frees the dictionary with carvo_param_free.
#ifndef CARVO_MEDIA_INFO_H
#define CARVO_MEDIA_INFO_H

#include "modules/libcarvo/libcarvo.h"

#endif
