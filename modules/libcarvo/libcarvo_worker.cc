// The worker: one run of a session, from the tracks and the MP4 header through the
// interleaving loop to the trailer, the output check and the replacement.
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstring>

#include "base/zv_array.h"
#include "base/zv_file.h"
#include "base/zv_logger.h"
#include "base/zv_string.h"
#include "base/zv_thread.h"
#include "base/zv_time.h"
#include "modules/libcarvo/common.h"
#include "modules/libcarvo/libcarvo_input.h"
#include "modules/libcarvo/libcarvo_session.h"

namespace {

// Carries one session from opened inputs to a finished file. Preparation opens the inputs, makes
// at most one video and one audio track and writes the header; the loop then holds one pending
// packet per track and writes the earlier one. A run_state on the stack carries what the loop
// remembers between packets, while the session holds what other threads may change, such as the
// stop flag. Each run ends in exactly one of two finishers: failure deletes the temporary file,
// success writes the trailer, checks the file and puts it in the output's place. Both report the
// result through the stop event.
constexpr int64_t kSyncMaxMs = 0x7FFFFFFF;
// Rounds to nearest, halves away from zero, and passes INT64_MIN and INT64_MAX through unchanged,
// so that FFmpeg's "no timestamp" value is not scaled into an ordinary number.
constexpr int kRescaleRounding = AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX;
constexpr uint64_t kForceProgressMs = 2000;
// One percent for each 36 seconds, so a growing source needs about an hour (99 steps, 3564
// seconds) to reach the cap of 99.
constexpr uint64_t kGrowingStepMs = 36000;

struct ZvStringFree {
  void operator()(zv_string* s) const { zv_string_free(s); }
};
using ZvStringPtr = std::unique_ptr<zv_string, ZvStringFree>;


// The state of one run. A packet whose data is null marks an empty slot that the loop must fill; a
// filled slot waits there until its track is chosen.
struct run_state {
  carvo_packet video_pkt{};
  carvo_packet audio_pkt{};
  bool video_active = false;
  bool audio_active = false;
  bool video_growing = false;
  bool audio_growing = false;
  AVRational video_tb{0, 1};
  AVRational audio_tb{0, 1};
  // The timestamps the inputs report beside each packet. The choice between tracks and the
  // near-end rule use these, not the packet's own pts.
  int64_t video_reported_pts = 0;
  int64_t audio_reported_pts = 0;
  // Time of the first packet read from either track, the zero point for the duration limit and the
  // near-end rule; -1 until there is one.
  int64_t first_ms = -1;
  int64_t video_ms = -1;
  int64_t audio_ms = -1;
  int64_t last_audio_dts_read = INT64_MIN;
  // Kept in the output stream's time base, unlike the read timestamps; INT64_MIN means nothing has
  // been written yet.
  int64_t last_written_dts[2] = {INT64_MIN, INT64_MIN};  // video, audio
  uint64_t audio_read = 0;
  uint64_t packets_written = 0;
  int progress = 0;
  int last_fired_progress = 0;
  uint64_t last_progress_fire = 0;
  uint64_t last_growing_step = 0;
  bool near_end = false;
};

// Adds the output stream for one input and, as the last step, stores a counted reference in the
// session's video or audio slot. A failure on the way leaves the slot null, so there is no
// reference to give back.
int make_track(carvo_session* s, carvo_input* in) {
  const int type = in->get_media_type(in);
  carvo_input** slot = nullptr;
  if (type == AVMEDIA_TYPE_VIDEO) {
    if (s->video_input) {
      ZV_LOGGER_E("video track already exists");
      return CARVO_ETRACK;
    }
    slot = &s->video_input;
  } else if (type == AVMEDIA_TYPE_AUDIO) {
    if (s->audio_input) {
      ZV_LOGGER_E("audio stream already exists");
      return CARVO_ETRACK;
    }
    slot = &s->audio_input;
  } else {
    // An input without a video or audio track can never be multiplexed.
    ZV_LOGGER_E("input media type %d not supported", type);
    return CARVO_EKIND;
  }
  AVCodecParameters* par = nullptr;
  int r = in->get_codec_parameters(in, type, &par);
  if (r != 0) return r;
  if (!par) return CARVO_EMISSING;
  AVStream* st = avformat_new_stream(s->output.get(), nullptr);
  if (!st) {
    ZV_LOGGER_E("New stream failed");
    return CARVO_ENOMEM;
  }
  if (avcodec_parameters_copy(st->codecpar, par) < 0) return CARVO_ENOMEM;
  // A tag carried over from the source container may not be valid in MP4; zero lets the muxer
  // choose its own.
  st->codecpar->codec_tag = 0;
  if (type == AVMEDIA_TYPE_VIDEO) {
    AVRational tb{0, 1};
    // Only a wish: avformat_write_header may pick another time base, which is why write_chosen
    // rescales to the stream's value at that moment.
    if (in->get_time_base(in, AVMEDIA_TYPE_VIDEO, &tb) == 0) st->time_base = tb;
    av_dict_set(&st->metadata, "handler_name", "H.264/AVC video", 0);
  } else {
    av_dict_set(&st->metadata, "handler_name", "AAC audio", 0);
  }
  *slot = carvo_input_ref(in);
  return 0;
}

// Streams have to exist before the header is written, so all inputs are opened and turned into
// tracks first. The first error ends the preparation, and the caller's failure path cleans up.
int prepare(carvo_session* s) {
  for (uint32_t i = 0; i < s->inputs->count; ++i) {
    carvo_input* in = *static_cast<carvo_input**>(zv_array_at(s->inputs, i));
    int r = carvo_input_open(in);
    if (r != 0) {
      ZV_LOGGER_E("open input failed %d", r);
      return r;
    }
    r = make_track(s, in);
    if (r != 0) return r;
    if (s->keep_temp_file) {
      const int type = in->get_media_type(in);
      FILE** dump = type == AVMEDIA_TYPE_VIDEO ? &s->video_dump : &s->audio_dump;
      if (!*dump) {
        // An output "a.mp4" gives "a.mp4.h264" and "a.mp4.aac". A dump that cannot be opened stays
        // null and is skipped later, without failing the run.
        ZvStringPtr name(zv_string_new_format("%s.%s", carvo_str_of(s->output_path),
                                              type == AVMEDIA_TYPE_VIDEO ? "h264" : "aac"));
        // Binary: the dumps are raw streams.
        if (name) *dump = zv_fopen(name->data, "wb");
      }
    }
  }
  av_dump_format(s->output.get(), 0, carvo_str_of(s->temp_path), 1);
  AVDictionary* opts = nullptr;
  carvo_ff::add_faststart(s->output.get(), &opts);
  const int r = avformat_write_header(s->output.get(), &opts);
  // avformat_write_header leaves the options it did not use in opts, so the dictionary is freed
  // before the result is looked at, on success and failure alike.
  av_dict_free(&opts);
  if (r < 0) {
    ZV_LOGGER_E("write header failed %d", r);
    return CARVO_EFAIL;
  }
  return 0;
}

// Fires the first events and reads the time bases and growth flags that the loop depends on. A
// track becomes active only once its time base is known, as its timestamps mean nothing without
// one.
int start_run(carvo_session* s, run_state& st) {
  s->video_written = s->audio_written = 0;
  carvo_fire_event(s, CARVO_EVENT_START, 0);
  carvo_fire_event(s, CARVO_EVENT_PROGRESS, 0);
  if (carvo_input* a = s->audio_input) {
    int r = a->get_time_base(a, AVMEDIA_TYPE_AUDIO, &st.audio_tb);
    if (r != 0) {
      ZV_LOGGER_E("get audio timebase failed %d", r);
      return r;
    }
    st.audio_growing = carvo_input_is_growing(a) != 0;
    st.audio_active = true;
  }
  if (carvo_input* v = s->video_input) {
    int r = v->get_time_base(v, AVMEDIA_TYPE_VIDEO, &st.video_tb);
    if (r != 0) {
      ZV_LOGGER_E("get video timebase failed %d", r);
      return r;
    }
    AVRational fps{0, 1};
    if (v->get_frame_rate(v, &fps) == 0) {
      ZV_LOGGER_I("get video framerate %d/%d", fps.num, fps.den);
      // Rounded: a 30000/1001 rate paces as 30 frames per second.
      uint32_t base = fps.num > 0 && fps.den > 0
                          ? static_cast<uint32_t>(std::lround(static_cast<double>(fps.num) / fps.den))
                          : 0;
      // An unknown rate, or one that rounds to 0, falls back to 15, which also keeps the division
      // below from dividing by zero; 30 fps gives an interval of 33 ms.
      if (base == 0) base = 15;
      s->pacing.base_fps = s->pacing.limit_fps = base;
      s->pacing.frame_interval_ms = 1000 / base;
    }
    st.video_growing = carvo_input_is_growing(v) != 0;
    st.video_active = true;
  }
  // Starts the video with a practically unlimited upper bound of about 24.8 days; when the audio
  // ends, run_loop replaces it with the last audio dts that was read.
  if (s->video_input && s->audio_input && s->video_input->set_sync_pts_max) {
    s->video_input->set_sync_pts_max(
        s->video_input, av_rescale_q(kSyncMaxMs, AVRational{1, 1000}, st.audio_tb), st.audio_tb);
  }
  return 0;
}

// Near-end rule on the video input after a read failure; see carvo_check_nearly_end.
bool read_failure_near_end(carvo_session* s, run_state& st) {
  // Without a first packet there is no elapsed time to judge by. From a start of 1000 ms and a
  // last video time of 61000 ms, 60 seconds are passed on.
  if (!s->video_input || st.first_ms < 0) return false;
  const int64_t video_ms = carvo_ts_to_ms(st.video_reported_pts, st.video_tb);
  if (video_ms <= st.first_ms) return false;
  return carvo_check_nearly_end(s->video_input, (video_ms - st.first_ms) / 1000);
}

// Fires a progress event when the percentage changes, and at least about every two seconds while
// packets flow, so that a host sees life even when the number stands still.
void update_progress(carvo_session* s, run_state& st, carvo_input* chosen_input) {
  const uint64_t now = zv_time_ms();
  bool force = false;
  if (now - st.last_progress_fire > kForceProgressMs) {
    force = true;
    st.last_progress_fire = now;
  }
  const bool growing = st.video_growing || st.audio_growing;
  if (!growing) {
    // With two tracks the audio input alone sets the figure; following the chosen input would make
    // it jump between two unrelated positions.
    carvo_input* in = (s->video_input && s->audio_input) ? s->audio_input : chosen_input;
    const int64_t size = in->get_size(in);
    const int64_t pos = in->get_position(in);
    // A source of unknown or zero size keeps the last value rather than dividing by it.
    if (size > 0) st.progress = static_cast<int>(pos * 100 / size);
  } else if (now - st.last_growing_step > kGrowingStepMs) {
    st.progress += 1;
    st.last_growing_step = now;
  }
  // 100 is kept back for finish_success, which fires it only once the output is in place.
  if (st.progress > 99) st.progress = 99;
  if (st.progress < 0) st.progress = 0;
  if (st.progress != st.last_fired_progress || force) {
    carvo_fire_event(s, CARVO_EVENT_PROGRESS, st.progress);
    st.last_fired_progress = st.progress;
  }
}

// One write of the chosen packet; 0, or the run's result.
int write_chosen(carvo_session* s, run_state& st, int type, AVPacket* fp) {
  const bool video = type == AVMEDIA_TYPE_VIDEO;
  carvo_input* in = video ? s->video_input : s->audio_input;
  carvo_packet& pkt = video ? st.video_pkt : st.audio_pkt;
  const AVRational in_tb = video ? st.video_tb : st.audio_tb;

  // Dumped before the write, because the packet's data is released afterwards.
  if (video && s->video_dump) carvo_dump_video_packet(s->video_dump, in, &pkt);
  if (!video && s->audio_dump) fwrite(pkt.data, 1, pkt.size, s->audio_dump);

  const int index = carvo_ff::find_stream(s->output.get(), type);
  if (index < 0) {
    carvo_packet_release(&pkt);
    return CARVO_EFAIL;
  }
  AVStream* ost = s->output->streams[index];
  update_progress(s, st, in);

  // Repaired in the output's time base: a +1 in the input's base can vanish in the
  // rescale, and a dts raised above the pts makes the writer refuse the packet.
  int64_t pts = av_rescale_q_rnd(pkt.pts, in_tb, ost->time_base,
                                 static_cast<AVRounding>(kRescaleRounding));
  int64_t dts = av_rescale_q_rnd(pkt.dts, in_tb, ost->time_base,
                                 static_cast<AVRounding>(kRescaleRounding));
  int64_t& last = st.last_written_dts[video ? 0 : 1];
  // The muxer needs a rising dts within each track. After a last dts of 3000, another 3000 becomes
  // 3001, and a pts of 3000 is lifted to 3001 with it so that it does not fall below the dts.
  if (last != INT64_MIN && dts <= last) {
    ZV_LOGGER_E("dts %" PRId64 " is not valid, last %" PRId64, dts, last);
    dts = last + 1;
    if (pts < dts) pts = dts;
  }
  last = dts;
  if (video) ++s->video_written;
  else ++s->audio_written;

  fp->data = pkt.data;
  fp->size = static_cast<int>(pkt.size);
  fp->pts = pts;
  fp->dts = dts;
  fp->duration = av_rescale_q(pkt.duration, in_tb, ost->time_base);
  // -1 marks the byte position as unknown; the source's position has no meaning in the new file.
  fp->pos = -1;
  fp->stream_index = index;
  // Only video passes on its key flag; audio packets go out with no flags.
  fp->flags = (video && (pkt.flags & CARVO_PACKET_FLAG_KEY)) ? AV_PKT_FLAG_KEY : 0;
  ZV_LOGGER_D("media type %d write interleaved dts:%" PRId64 " pts:%" PRId64, type, fp->dts, fp->pts);
  // The writer copies a packet that has no buffer reference, so ours can go at once.
  int r = av_interleaved_write_frame(s->output.get(), fp);
  // Releasing empties the track's slot, which is what makes run_loop read that track's next
  // packet.
  carvo_packet_release(&pkt);
  av_packet_unref(fp);
  if (r < 0) {
    ZV_LOGGER_E("write packet failed %d:%s", r, carvo_ff::err_text(r).text);
    return carvo_av_is_enospc(r) ? CARVO_ENOSPC : CARVO_EFAIL;
  }
  // Counted only after a successful write, unlike the per-track counters above; carvo_worker_run
  // uses it to detect an empty run.
  ++st.packets_written;
  return 0;
}

// Each round fills the empty slots, checks the limits and writes one packet. A return of 0 means
// the file should be completed, anything else that it should be thrown away.
int run_loop(carvo_session* s, run_state& st) {
  carvo_ff::packet_ptr fp(av_packet_alloc());
  if (!fp) return CARVO_ENOMEM;
  carvo_input* audio = s->audio_input;
  carvo_input* video = s->video_input;
  for (;;) {
    // Only a stop that discards the output ends the loop here. With keep set the loop goes on
    // until a read, the duration limit or a write ends it, so that the file can still be
    // completed.
    if (s->stop_requested.load() && s->keep_output.load() == 0) {
      ZV_LOGGER_E("stop and not keep carvo output treat as cancel");
      return CARVO_ECANCELLED;
    }
    // The track that was not chosen last time still has its packet and is not read again, so at
    // most one packet per track is held.
    if (st.audio_active && !st.audio_pkt.data) {
      int r = audio->read_packet(audio, AVMEDIA_TYPE_AUDIO, &st.audio_pkt, &st.audio_reported_pts);
      if (r >= 0 && st.audio_pkt.data) {
        st.audio_growing = carvo_input_is_growing(audio) != 0;
        st.last_audio_dts_read = st.audio_pkt.dts;
        st.audio_ms = carvo_ts_to_ms(st.audio_pkt.pts, st.audio_tb);
        ZV_LOGGER_D("read audio packet pts:%" PRId64 " dts:%" PRId64 " ms_ts:%" PRId64, st.audio_pkt.pts,
             st.audio_pkt.dts, st.audio_ms);
        if (st.first_ms < 0) st.first_ms = st.audio_ms;
        // The first audio pts becomes the video's lower bound. Audio is read before video within a
        // round, so the bound is set ahead of that round's video read.
        if (st.audio_read == 0 && video && video->set_sync_pts_min)
          video->set_sync_pts_min(video, st.audio_pkt.pts, st.audio_tb);
        ++st.audio_read;
      } else if (r == CARVO_EEND) {
        ZV_LOGGER_I("read audio packet eof");
        carvo_packet_release(&st.audio_pkt);
        // The video carries on alone, now bounded by the last audio dts so that it does not run
        // far past the sound.
        st.audio_active = false;
        if (st.last_audio_dts_read != INT64_MIN && video && video->set_sync_pts_max)
          video->set_sync_pts_max(video, st.last_audio_dts_read, st.audio_tb);
      } else {
        ZV_LOGGER_E("read audio packet return %d size %d", r, static_cast<int>(st.audio_pkt.size));
        carvo_packet_release(&st.audio_pkt);
        // Close to the video's end a failed read is accepted: returning 0 with near_end set
        // completes the file, and the run then reports CARVO_ENEAREND.
        if (read_failure_near_end(s, st)) {
          ZV_LOGGER_I("read audio packet check nearly end true");
          st.near_end = true;
          return 0;
        }
        return r;
      }
    }
    if (st.video_active && !st.video_pkt.data) {
      int r = video->read_packet(video, AVMEDIA_TYPE_VIDEO, &st.video_pkt, &st.video_reported_pts);
      if (r == CARVO_EEND) {
        ZV_LOGGER_I("read video packet eof");
        carvo_packet_release(&st.video_pkt);
        st.video_active = false;
        carvo_rate_control(s);
      } else if (r >= 0 && st.video_pkt.data) {
        st.video_growing = carvo_input_is_growing(video) != 0;
        st.video_ms = carvo_ts_to_ms(st.video_pkt.pts, st.video_tb);
        ZV_LOGGER_D("read video packet pts:%" PRId64 " dts:%" PRId64 " ms_ts:%" PRId64, st.video_pkt.pts,
             st.video_pkt.dts, st.video_ms);
        if (st.first_ms < 0) st.first_ms = st.video_ms;
        // Only video reads are paced. The audio is held back with them, because its next packet is
        // not read until the pending one has been written.
        carvo_rate_control(s);
      } else {
        ZV_LOGGER_E("read video packet return %d pkt size %d", r, static_cast<int>(st.video_pkt.size));
        carvo_packet_release(&st.video_pkt);
        if (read_failure_near_end(s, st)) {
          ZV_LOGGER_I("read video packet check nearly end true");
          st.near_end = true;
          return 0;
        }
        return r;
      }
    }
    // Either track can end the run, and the packet that crossed the limit is not written. With a
    // first time of 1000 ms and a limit of 5000, a packet at 6000 still passes and one at 6001
    // stops the loop.
    if (s->duration_ms > 0 && st.first_ms >= 0 &&
        ((st.audio_ms >= 0 && st.audio_ms - st.first_ms > s->duration_ms) ||
         (st.video_ms >= 0 && st.video_ms - st.first_ms > s->duration_ms))) {
      ZV_LOGGER_I("reach config duration=%" PRId64 " audio cur duration=%" PRId64
              " video cur duration=%" PRId64,
           s->duration_ms, st.audio_ms - st.first_ms, st.video_ms - st.first_ms);
      return 0;
    }
    int type;
    if (!st.video_active && !st.audio_active) return 0;
    if (st.video_active && st.audio_active) {
      // av_compare_ts compares across time bases: 9000 at 1/90000 and 4410 at 1/44100 are both 100
      // ms. Such a tie goes to the video, as only a result above 0 picks audio.
      type = av_compare_ts(st.video_reported_pts, st.video_tb, st.audio_reported_pts, st.audio_tb) > 0
                 ? AVMEDIA_TYPE_AUDIO
                 : AVMEDIA_TYPE_VIDEO;
    } else {
      type = st.video_active ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
    }
    int r = write_chosen(s, st, type, fp.get());
    if (r != 0) return r;
  }
}

// Ends a failed or cancelled run without a trailer, leaving an existing output untouched. The file
// is closed before it is removed because some systems refuse to delete an open file, and the stop
// event comes last.
int finish_failure(carvo_session* s, int ret) {
  if (ret == CARVO_ECANCELLED) ZV_LOGGER_I("user cancelled keep carvo output %d", static_cast<int>(s->keep_output.load()));
  else if (ret == CARVO_ETOOLARGE) carvo_fire_event(s, CARVO_EVENT_RESOLUTION_MISMATCH, 0);
  else ZV_LOGGER_I("error occurred %d", ret);
  carvo_session_close_output_io(s);
  carvo_fs_remove(carvo_str_of(s->temp_path));
  carvo_input_end(s->audio_input);
  carvo_input_end(s->video_input);
  carvo_fire_event(s, CARVO_EVENT_STOP, ret);
  return ret;
}

int finish_success(carvo_session* s, bool near_end) {
  // The trailer completes the MP4 and needs the file still open. Closing then flushes it, which
  // must happen before the check reads the file back by its path.
  int r = av_write_trailer(s->output.get());
  carvo_session_close_output_io(s);
  carvo_input_end(s->audio_input);
  carvo_input_end(s->video_input);
  if (r < 0) {
    ZV_LOGGER_E("write trailer failed %d:%s", r, carvo_ff::err_text(r).text);
    carvo_fs_remove(carvo_str_of(s->temp_path));
    const int ret = carvo_av_is_enospc(r) ? CARVO_ENOSPC : CARVO_EFAIL;
    carvo_fire_event(s, CARVO_EVENT_STOP, ret);
    return ret;
  }
  s->out_duration_ms = 0;
  s->check_cost_ms = 0;
  const int check = carvo_check_output(s, carvo_str_of(s->temp_path));
  // After a near-end read failure the check's verdict is only logged, so that an almost complete
  // recording is kept; in a normal run a failed check deletes the temporary file.
  if (near_end) {
    ZV_LOGGER_E("err_but_near_end check output file ret %d", check);
  } else if (check != 0) {
    ZV_LOGGER_E("check output file failed %d", check);
    carvo_fs_remove(carvo_str_of(s->temp_path));
    carvo_fire_event(s, CARVO_EVENT_STOP, check);
    return check;
  }
  carvo_fire_event(s, CARVO_EVENT_CHECK_COST, static_cast<int>(s->check_cost_ms));
  carvo_fire_event(s, CARVO_EVENT_DURATION, static_cast<int>(s->out_duration_ms));
  // If this fails, the temporary file is not deleted here, so the finished recording is still on
  // disk while the stop event carries the error.
  const int rep = carvo_finalize_output(s);
  if (rep != 0) ZV_LOGGER_E("process output faield %d", rep);
  ZV_LOGGER_I("carvo end ret %d", rep);
  if (rep == 0) {
    carvo_fire_event(s, CARVO_EVENT_PROGRESS, 100);
    if (near_end) {
      carvo_fire_event(s, CARVO_EVENT_STOP, CARVO_ENEAREND);
      return CARVO_ENEAREND;
    }
  }
  carvo_fire_event(s, CARVO_EVENT_STOP, rep);
  return rep;
}

}  // namespace

extern "C" {

// Runs the whole session on the calling thread and returns the value the stop event carried. The
// thread id is recorded before the first event and cleared after the last, so that a close from
// any of the run's callbacks, the stop event included, is deferred.
int carvo_worker_run(carvo_session* s) {
  s->worker_tid.store(zv_thread_current_id());
  run_state st;
  int ret = prepare(s);
  if (ret == 0) {
    ret = start_run(s, st);
    if (ret == 0) ret = run_loop(s, st);
  }
  // The loop can end with a packet still pending in either slot, for instance at the duration
  // limit or after an error.
  carvo_packet_release(&st.video_pkt);
  carvo_packet_release(&st.audio_pkt);
  // A run that wrote nothing counts as a failure, so that an empty file does not replace an
  // existing output.
  if (ret == 0 && st.packets_written == 0) {
    ZV_LOGGER_E("no packet written");
    ret = CARVO_EFAIL;
  }
  ret = ret != 0 ? finish_failure(s, ret) : finish_success(s, st.near_end);
  s->worker_tid.store(0);
  return ret;
}

int32_t carvo_worker_thread_main(zv_thread* thread, void* user) {
  (void)thread;
  auto* s = static_cast<carvo_session*>(user);
  // The result is copied out first, because the session may be gone by the time it is returned.
  const int ret = carvo_worker_run(s);
  // A close from the session's own callback was deferred until the run is over.
  if (s->close_deferred.load()) carvo_session_destroy(s);
  return ret;
}

}  // extern "C"
