/*
 * Turns numeric NAL, slice and frame types into fixed strings, and answers what kind of unit a NAL
 * type is for a given codec. The names come from constant tables and need no freeing. The
 * predicates take the codec's FourCC first, since the same number means different things in H.264
 * and HEVC; an unknown FourCC gives 0.
 */
#include "bitstream/h2645_util_names.h"

#include "bitstream/media_stream_parser.h"

namespace {

struct NalName {
  uint32_t type;
  const char* name;
};

// The types have a gap between 13 and 19, so rows carry their number and are searched.
constexpr NalName kH264NalNames[] = {
    {0, "None"},         {1, "SLICE"},         {2, "DPA"},
    {3, "DPB"},          {4, "DPC"},           {5, "IDR_SLICE"},
    {6, "SEI"},          {7, "SPS"},           {8, "PPS"},
    {9, "AUD"},          {10, "END_SEQUENCE"}, {11, "END_STREAM"},
    {12, "FILLER_DATA"}, {13, "SPS_EXT"},      {19, "AUXILIARY_SLICE"},
};

// Indexed directly by slice_type, so the order matters; the second row holds types 5 to 9.
constexpr const char* kSliceTypeNames[] = {
    "SLICE_P",      "SLICE_B",      "SLICE_I",      "SLICE_SP",      "SLICE_SI",
    "SLICE_P_ONLY", "SLICE_B_ONLY", "SLICE_I_ONLY", "SLICE_SP_ONLY", "SLICE_SI_ONLY",
};

constexpr const char* kFrameTypeNames[] = {"NONE", "IDR", "I", "P", "B", "SP", "SI"};

}  // namespace

const char* h264_nal_type_name(uint32_t type) {
  for (const NalName& row : kH264NalNames) {
    if (row.type == type) return row.name;
  }
  return "UNKNOWN";
}

// Accepts exactly the types that have a row in kH264NalNames, 0 included.
int h264_nal_type_valid(uint32_t type) { return type <= 13 || type == 19; }

const char* h264_slice_type_name(uint32_t slice_type) {
  return slice_type < 10 ? kSliceTypeNames[slice_type] : "UNKNOWN";
}

const char* frame_type_name(uint32_t frame_type) {
  return frame_type >= 1 && frame_type <= 6 ? kFrameTypeNames[frame_type] : "NONE";
}

int codec_sei_prefix_size(uint32_t fourcc) {
  if (fourcc == MEDIA_FOURCC_H264) return 5;
  if (fourcc == MEDIA_FOURCC_HEVC) return 6;
  return 0;
}

int codec_nal_is_slice(uint32_t fourcc, uint32_t type) {
  // Data partitions (types 2 to 4) are not counted as slices.
  if (fourcc == MEDIA_FOURCC_H264) return type == 1 || type == 5;
  // Reserved types 10 to 15 and 22 to 31 are left out, whereas h2645_hevc_has_irap does take 22
  // and 23.
  if (fourcc == MEDIA_FOURCC_HEVC) return type <= 9 || (type >= 16 && type <= 21);
  return 0;
}

int codec_nal_is_sei(uint32_t fourcc, uint32_t type) {
  if (fourcc == MEDIA_FOURCC_H264) return type == 6;
  if (fourcc == MEDIA_FOURCC_HEVC) return type == 39 || type == 40;
  return 0;
}

int codec_nal_is_sps(uint32_t fourcc, uint32_t type) {
  if (fourcc == MEDIA_FOURCC_H264) return type == 7;
  if (fourcc == MEDIA_FOURCC_HEVC) return type == 33;
  return 0;
}

int codec_nal_is_pps(uint32_t fourcc, uint32_t type) {
  if (fourcc == MEDIA_FOURCC_H264) return type == 8;
  if (fourcc == MEDIA_FOURCC_HEVC) return type == 34;
  return 0;
}

int codec_nal_is_vps(uint32_t fourcc, uint32_t type) {
  return fourcc == MEDIA_FOURCC_HEVC && type == 32;
}
