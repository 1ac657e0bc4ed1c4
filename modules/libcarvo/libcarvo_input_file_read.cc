#include "base/zv_alloc.h"
#include "base/zv_logger.h"
#include "bitstream/h2645_util.h"
#include "modules/libcarvo/libcarvo_input_file_internal.h"

// Reading a file input's packets: blocks named by a raw index, or packets demuxed by
// FFmpeg (through the Annex B filter for the track's video).

extern "C" int carvo_h264_has_idr(const uint8_t* data, uint32_t size) {
  if (!data || size == 0) return 0;
  zv_nalu_finder finder;
  zv_nalu_finder_init_h264(&finder);
  zv_nalu_finder_reset(&finder, data, size);
  int idr = 0;
  for (int i = zv_nalu_find_next(&finder, -1, 0); i >= 0; i = zv_nalu_find_next(&finder, i, 0)) {
    const uint8_t type = zv_nalu_type(&finder, i);
    if (type == 5) idr = 1;
    if (type == 1) break;
  }
  zv_nalu_finder_release(&finder);
  return idr;
}

namespace carvo_file_input_detail {

namespace {

void free_fi_avpacket(void* owner) { carvo_ff::packet_freer()(static_cast<AVPacket*>(owner)); }

bool payload_is_key(const AVStream* st, const uint8_t* data, uint32_t size) {
  if (st->codecpar->codec_id == AV_CODEC_ID_HEVC) return h2645_hevc_has_irap(data, size) != 0;
  return carvo_h264_has_idr(data, size) != 0;
}

int read_indexed(carvo_file_input* fi, AVStream* st, int media_type, carvo_packet* out) {
  media_raw_block block{};
  int ret = media_raw_index_file_read_block(fi->index, &block);
  if (ret < 0) {
    ZV_LOGGER_E("index file read block failed %d", ret);
    // A damaged record has no time of its own: the track's time so far is what the
    // near-end rule weighs.
    out->pts = out->dts = fi->last_pts;
    const int64_t content_bytes = carvo_file_disk_size(fi->file);
    if (ret == CARVO_EEND && fi->blocks_read == 0 && content_bytes > 0) {
      // Not an empty track: a recording whose index lost its records.
      ZV_LOGGER_E("index holds no record while its content holds %lli bytes",
                  static_cast<long long>(content_bytes));
      return CARVO_ENODATA;
    }
    return ret;
  }
  if (block.data_size == 0) {
    ZV_LOGGER_E("type %d Invalid data size found block size %d offset %lli ts %u", media_type,
           block.block_size, static_cast<long long>(block.data_offset), block.timestamp_ms);
    return CARVO_ENODATA;
  }
  ZV_LOGGER_D("type %d Read block timestamp %u", media_type, block.timestamp_ms);
  AVRational tb = fi->time_bases[media_type];
  out->pts = out->dts = av_rescale_q(block.timestamp_ms, AVRational{1, 1000}, tb);
  if (media_type == AVMEDIA_TYPE_AUDIO) {
    const AVCodecParameters* par = st->codecpar;
    out->duration = par->sample_rate > 0
                        ? av_rescale_q(par->frame_size, AVRational{1, par->sample_rate}, tb)
                        : 0;
  } else {
    out->duration = av_rescale_q(1, av_inv_q(track_frame_rate(st)), tb);
  }
  // The index comes from outside: bound the allocation before making it. The packet is
  // already stamped, so a damaged last block of a long recording still counts as near
  // its end.
  ret = media_raw_content_file_check_block(fi->content, &block);
  if (ret < 0 && fi->cancelled.load(std::memory_order_acquire)) {
    // Recorded after the stop measured the files: beyond the recorded end, so the end.
    ZV_LOGGER_I("block past the recorded end after a stop, track ends");
    return CARVO_EEND;
  }
  if (ret < 0) return ret;
  auto* buf = static_cast<uint8_t*>(zv_malloc(block.data_size));
  if (!buf) return CARVO_ENOMEM;
  int64_t got = media_raw_content_file_read(fi->content, static_cast<int64_t>(block.data_offset),
                                            buf, block.data_size);
  if (got != static_cast<int64_t>(block.data_size)) {
    int at_eof = carvo_file_at_eof(fi->file);
    ZV_LOGGER_E("read size %lli not equal pkt size %lli eof %d pos %lli actual size %lli",
           static_cast<long long>(got), static_cast<long long>(block.data_size), at_eof,
           static_cast<long long>(carvo_file_tell(fi->file)),
           static_cast<long long>(carvo_file_size(fi->file)));
    zv_free(buf);
    // A cancelled live recording ends here like any finished one, so a keep-stop keeps it.
    return at_eof || fi->cancelled.load(std::memory_order_acquire) ? CARVO_EEND : CARVO_EFAIL;
  }
  bool key = media_type == AVMEDIA_TYPE_VIDEO && payload_is_key(st, buf, block.data_size);
  out->flags = key ? CARVO_PACKET_FLAG_KEY : 0;
  carvo_packet_set(out, buf, block.data_size, buf, zv_free);
  fi->blocks_read += 1;
  fi->last_pts = out->pts;
  return 0;
}

int read_demuxed(carvo_file_input* fi, AVStream* st, int media_type, carvo_packet* out) {
  carvo_ff::packet_ptr owned(av_packet_alloc());
  if (!owned) return CARVO_ENOMEM;
  AVPacket* pkt = owned.get();
  int ret;
  for (;;) {
    ret = av_read_frame(fi->format.get(), pkt);
    if (ret < 0) break;
    if (pkt->stream_index == st->index) break;
    av_packet_unref(pkt);
  }
  if (ret < 0) {
    ZV_LOGGER_E("Read frame failed %d:'%s'", ret, carvo_ff::err_text(ret).text);
    return ret == AVERROR_EOF ? CARVO_EEND : CARVO_EFAIL;
  }
  // The filter was chosen for the first video stream: only that stream's packets are its
  // input (an audio track read from the same file goes around it).
  const bool filtered = media_type == AVMEDIA_TYPE_VIDEO;
  if (filtered && fi->filter) {
    ret = av_bsf_send_packet(fi->filter.get(), pkt);
    if (ret >= 0) ret = av_bsf_receive_packet(fi->filter.get(), pkt);
    if (ret < 0) {
      ZV_LOGGER_E("%s failed %d:'%s'", fi->filter_name, ret, carvo_ff::err_text(ret).text);
      return CARVO_EFAIL;
    }
  } else if (filtered && fi->filter_name) {
    carvo_length_prefix_to_start_code(pkt->data, static_cast<uint32_t>(pkt->size));
  }
  out->flags = (pkt->flags & AV_PKT_FLAG_KEY) ? CARVO_PACKET_FLAG_KEY : 0;
  if (pkt->flags & AV_PKT_FLAG_DISCARD) out->flags |= CARVO_PACKET_FLAG_DISCARD;
  out->pts = pkt->pts;
  out->dts = pkt->dts;
  out->duration = pkt->duration;
  if (media_type == AVMEDIA_TYPE_VIDEO && pkt->pts == AV_NOPTS_VALUE) {
    carvo_packet_fill_pts(st->time_base, track_frame_rate(st), pkt,
                          static_cast<int64_t>(fi->frame_index));
    out->pts = pkt->pts;
    out->dts = pkt->dts;
    out->duration = pkt->duration;
    fi->frame_index += 1;
  }
  carvo_packet_set(out, pkt->data, static_cast<uint32_t>(pkt->size), owned.release(),
                   free_fi_avpacket);
  return 0;
}

}  // namespace

int fi_read_packet(carvo_input* in, int media_type, carvo_packet* out, int64_t* pts_out) {
  auto* fi = as_file_input(in);
  if (!out) return CARVO_EINVAL;
  if (!fi->format || fi->format->nb_streams == 0) return CARVO_EFAIL;
  AVStream* st = first_stream(fi->format, media_type);
  if (!st) return CARVO_EFAIL;
  int ret;
  if (fi->index)
    ret = fi->content ? read_indexed(fi, st, media_type, out) : -14;
  else
    ret = read_demuxed(fi, st, media_type, out);
  if (pts_out) *pts_out = out->pts;
  return ret;
}

}  // namespace carvo_file_input_detail
