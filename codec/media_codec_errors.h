// Result codes of the codec framework and the codec host path. Some numbers mean other
// things in the base runtime's family (-120 is a wrong-thread call there), so code of the
// codec layer returns these names only.
#ifndef MEDIA_CODEC_ERRORS_H
#define MEDIA_CODEC_ERRORS_H

#define MEDIA_CODEC_OK 0
#define MEDIA_CODEC_EFAIL (-1)             // output queue full; no timestamp-queue node left
#define MEDIA_CODEC_EARG (-3)              // missing argument, option not writable, bad data
#define MEDIA_CODEC_ESTARTING (-100)       // host process still starting; connect pending
#define MEDIA_CODEC_EEXIST (-103)          // already registered
#define MEDIA_CODEC_EINVAL (-104)          // invalid argument or state, option out of range
#define MEDIA_CODEC_ENOCTX (-105)          // null context or channel
#define MEDIA_CODEC_ENOTFOUND (-106)       // not found
#define MEDIA_CODEC_ETIMEDOUT (-107)       // timed out
#define MEDIA_CODEC_ENOTOPEN (-110)        // not open or not started
#define MEDIA_CODEC_ENOCHANNEL (-112)      // no channels given; no pipe instance
#define MEDIA_CODEC_ENOMEM (-113)          // out of memory
#define MEDIA_CODEC_EUNSUPPORTED (-114)    // unsupported
#define MEDIA_CODEC_EOPEN (-120)           // codec open failed
#define MEDIA_CODEC_EPIPECLOSED (-151)     // pipe closed
#define MEDIA_CODEC_EPIPECONNECT (-152)    // pipe connection failed
#define MEDIA_CODEC_ECLOSED (-203)         // closed or stopped
#define MEDIA_CODEC_EOS (-206)             // end of stream
#define MEDIA_CODEC_ENULL (-1004)          // null argument
#define MEDIA_CODEC_EAGAIN (-1005)         // no output yet
#define MEDIA_CODEC_ENOQUEUE (-1007)       // no output queue
#define MEDIA_CODEC_ENOAUDIO (-1008)       // not enough audio data
#define MEDIA_CODEC_ERESOLUTION (-1009)    // invalid resolution
#define MEDIA_CODEC_EFORMAT (-1010)        // invalid format
#define MEDIA_CODEC_EQUEUEEMPTY (-1011)    // output queue empty
#define MEDIA_CODEC_EDECODE (-1012)        // decoder could not take a packet
#define MEDIA_CODEC_EENCODE (-1013)        // encoding failed
#define MEDIA_CODEC_EDELAYFULL (-1015)     // timestamp queue refused an input
#define MEDIA_CODEC_ENEEDKEY (-1016)       // restart needs a key frame
#define MEDIA_CODEC_ERESTART (-1017)       // the codec asks for a restart

#endif
