// Names of providers and standards, and the standard a setting's text names.
#include <ctype.h>
#include <string.h>

#include "codec/media_codec.h"

namespace {

struct provider_name {
  uint32_t provider;
  const char* name;
};

// Ids have gaps (16 to 18, for instance, give "ukn") and names repeat: 2 and 19 are both "h264",
// 22 and 24 both "k264". A name therefore can't be turned back into one id.
constexpr provider_name kProviders[] = {
    {0, "none"},  {1, "x264"},          {2, "h264"},         {3, "qsv"},
    {4, "videotoolbox"}, {5, "audiotoolbox"}, {6, "mediacodec"}, {7, "re265"},
    {8, "pcm"},   {9, "fdkaac"},        {10, "aac-private"}, {11, "opus"},
    {12, "flac"}, {13, "nvidia"},       {14, "n265"},        {15, "amf"},
    {19, "h264"}, {22, "k264"},         {24, "k264"},
};

struct standard_name {
  uint32_t fourcc;
  const char* name;
};

// Also the order in which media_codec_standard_from_name compares.
constexpr standard_name kStandards[] = {
    {MEDIA_CODEC_STANDARD_NONE, "none"}, {MEDIA_CODEC_STANDARD_H264, "h264"},
    {MEDIA_CODEC_STANDARD_HEVC, "hevc"}, {MEDIA_CODEC_STANDARD_AAC, "aac"},
    {MEDIA_CODEC_STANDARD_SILK, "silk"}, {MEDIA_CODEC_STANDARD_OPUS, "opus"},
    {MEDIA_CODEC_STANDARD_FLAC, "flac"}, {MEDIA_CODEC_STANDARD_MP3, "mp3"},
    {MEDIA_CODEC_STANDARD_MJPG, "mjpeg"}, {MEDIA_CODEC_STANDARD_AV1, "av1"},
};

constexpr const char kUnknown[] = "ukn";

// Hardware families whose display name carries the standard.
struct display_family {
  uint32_t provider;
  const char* h264;
  const char* hevc;
  const char* other;
};

constexpr display_family kFamilies[] = {
    {13, "nvidia-h264", "nvidia-h265", "nvidia-ukn"},
    {3, "qsv-h264", "qsv-h265", "qsv-ukn"},
    {4, "videotoolbox-h264", "videotoolbox-h265", "videotoolbox-ukn"},
    {6, "mediacodec-h264", "mediacodec-h265", "mediacodec-ukn"},
};

}  // namespace

extern "C" {

// The result is a static string, "ukn" for an id outside the table, so it is never null and must
// not be freed.
const char* media_codec_provider_name(uint32_t provider) {
  for (const provider_name& p : kProviders) {
    if (p.provider == provider) return p.name;
  }
  return kUnknown;
}

const char* media_codec_standard_name(uint32_t standard) {
  for (const standard_name& s : kStandards) {
    if (s.fourcc == standard) return s.name;
  }
  return kUnknown;
}

// The families are tried first, and only they look at the standard: provider 3 with HEVC gives
// "qsv-h265". The names differ from media_codec_provider_name in places: 7 is "owh265" here and
// "re265" there, and 8 is "ukn" here but "pcm" there.
const char* media_codec_entry_display_name(uint32_t provider, uint32_t standard) {
  for (const display_family& f : kFamilies) {
    if (f.provider != provider) continue;
    if (standard == MEDIA_CODEC_STANDARD_H264) return f.h264;
    if (standard == MEDIA_CODEC_STANDARD_HEVC) return f.hevc;
    return f.other;
  }
  switch (provider) {
    case 7: return "owh265";
    case 1: return "x264";
    case 2:
    case 19: return "h264";
    case 22:
    case 24: return "k264";
    default: return kUnknown;
  }
}

uint32_t media_codec_standard_from_name(const char* text) {
  if (!text || !text[0]) return MEDIA_CODEC_STANDARD_NONE;
  // The first four characters, lower-cased; a shorter text keeps its terminator, so
  // "aac" does not match 'aac ' while "aac " does.
  unsigned char four[4] = {0, 0, 0, 0};
  // The inner cast matters: tolower is undefined for a negative char other than EOF, which a byte
  // above 127 can be.
  for (int i = 0; i < 4 && text[i]; ++i) four[i] = static_cast<unsigned char>(tolower(static_cast<unsigned char>(text[i])));
  // Text after the fourth character is ignored, so "AAC LC" is cut to 'aac ' and matches.
  const uint32_t cut = MEDIA_CODEC_FOURCC(four[0], four[1], four[2], four[3]);
  for (const standard_name& s : kStandards) {
    if (s.fourcc == cut) return s.fourcc;
  }
  char lower[6] = {0};
  size_t n = strlen(text);
  // This spelling is compared whole, and lower has six bytes so that five letters keep a
  // terminator.
  if (n == 5) {
    for (size_t i = 0; i < n; ++i) lower[i] = static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
    if (strcmp(lower, "mjpeg") == 0) return MEDIA_CODEC_STANDARD_MJPG;
  }
  // Again only four characters count, so "H265-main" gives HEVC too.
  if (memcmp(four, "h265", 4) == 0) return MEDIA_CODEC_STANDARD_HEVC;
  return MEDIA_CODEC_STANDARD_NONE;
}

}  // extern "C"
