#include "modules/libcarvo/libcarvo.h"

#ifndef CARVO_COMMIT
#define CARVO_COMMIT "0000000000000000000000000000000000000000"
#endif

extern "C" {

const char* carvo_version(void) { return "BKS_v2.2.0.19_" CARVO_COMMIT; }
const char* carvo_errmsg(void) { return "ok"; }

}  // extern "C"
