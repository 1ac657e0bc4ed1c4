// Result codes of the base runtime, the media frames and the bitstream layer.
// One number can mean different things in other families (the multiplexer's codes live in
// the exported header, the codec framework's in its own header), so these names are used
// only by code of these three layers.
#ifndef ZV_ERRORS_H
#define ZV_ERRORS_H

#define ZV_OK 0
#define ZV_EFAIL (-1)          // generic failure or refusal
#define ZV_EDATA (-3)          // invalid or truncated data; invalid argument for signals and pools
#define ZV_EBUSY (-101)        // busy, or already open
#define ZV_EINVAL (-104)       // invalid argument
#define ZV_ETYPE (-106)        // unsupported type
#define ZV_ETIMEDOUT (-107)    // timed out
#define ZV_ENOTOPEN (-110)     // not set up, or not open
#define ZV_ENOMEM (-113)       // out of memory
#define ZV_EUNSUPPORTED (-114) // not supported, or mismatched
#define ZV_EWRONGTHREAD (-120) // called on the wrong thread
#define ZV_EEND (-206)         // end of data: ends an iteration, not an error

#endif
