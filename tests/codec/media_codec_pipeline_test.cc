// The codec context lifecycle and the send and receive pipeline, driven through fake
// codec entries whose slots record what the pipeline asked of them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "codec/media_codec_context.h"
#include "media/zv_video_frame.h"
#include "support/base_log_capture.h"
#include "support/frame_util.h"

namespace {

// Drives codec contexts through open, send, receive, restart and close with a fake encoder and
// decoder that count their calls in one global and take their behaviour from it. A send enters the
// pipeline, which calls enc_send or dec_send; these ask answer for a result and, on success, pass
// an output carrying the input's timestamp to media_codec_done. Tests then receive that output or
// see it in a callback. Behaviour fields must be set before the call they affect, and the global
// is reset before each test and again inside loops that count from zero.
struct Fake {
  int opens = 0, starts = 0, stops = 0, closes = 0, flushes = 0;
  int open_rc = 0, start_rc = 0;
  int start_fail_after = -1;  // start fails once this many starts succeeded
  int restart_answers = 0;    // sends that answer -1017 before the codec takes input
  int recoverable_failures = 0;
  int null_sends = 0;
  // Makes dec_send deliver its output from another thread, which the pipeline treats differently
  // from an output made on the sender's thread.
  bool foreign_thread_output = false;
  bool no_output = false;
  std::vector<int64_t> inputs;  // timestamps the codec was given
  std::vector<int> done_rcs;
};
// The slots are plain function pointers that receive no test object, so their state has to be
// global.
Fake g;

int f_open(media_codec_context*) {
  g.opens++;
  return g.open_rc;
}
int f_start(media_codec_context*) {
  // The check comes before the count, so a failed start is not included in starts. A limit of 0
  // fails the first start, and a limit equal to the present count fails the next one.
  if (g.start_fail_after >= 0 && g.starts >= g.start_fail_after) return g.start_rc;
  g.starts++;
  return 0;
}
void f_stop(media_codec_context*) { g.stops++; }
void f_close(media_codec_context*) { g.closes++; }
void f_flush(media_codec_context*) { g.flushes++; }

// Restart answers are used up first, then recoverable failures, then inputs are accepted. A
// restart answer records the timestamp and a recoverable failure does not, so an input sent again
// after a restart appears twice in inputs.
int answer(media_codec_context* ctx, int64_t ts) {
  if (g.restart_answers > 0) {
    g.restart_answers--;
    g.inputs.push_back(ts);
    return MEDIA_CODEC_ERESTART;
  }
  if (g.recoverable_failures > 0) {
    g.recoverable_failures--;
    // The macro stores the error in the context and also yields the code, so it can be returned
    // directly. The true argument marks the error as recoverable.
    return MEDIA_CODEC_SET_ERROR(ctx, true, MEDIA_CODEC_EDELAYFULL, 0, "queue refused %lld",
                                 static_cast<long long>(ts));
  }
  g.inputs.push_back(ts);
  return 0;
}

int enc_send(media_codec_context* ctx, zv_media_frame* frame, media_codec_attach_data* attach) {
  // A null frame is the pipeline's request to drain after the end of input; it is counted and
  // produces nothing.
  if (!frame) {
    g.null_sends++;
    return 0;
  }
  int rc = answer(ctx, frame->timestamp);
  if (rc != 0 || g.no_output) return rc;
  uint8_t bytes[8] = {0, 0, 0, 1, 0x65, 1, 2, 3};
  zv_media_packet* p = media_codec_alloc_packet(ctx, sizeof bytes);
  std::memcpy(zv_media_packet_data(p), bytes, sizeof bytes);
  p->timestamp = frame->timestamp;
  // The result is returned as the send's own, so an output refused by a full ring makes the send
  // fail.
  rc = media_codec_done(ctx, p, attach);
  // media_codec_done does not take over the caller's reference, so it is dropped here whatever the
  // result was.
  zv_media_packet_unref(p);
  g.done_rcs.push_back(rc);
  return rc;
}

int dec_send(media_codec_context* ctx, zv_media_packet* packet, media_codec_attach_data* attach) {
  if (!packet) {
    g.null_sends++;
    return 0;
  }
  int rc = answer(ctx, packet->timestamp);
  if (rc != 0 || g.no_output) return rc;
  zv_media_frame* f = zv_video_frame_alloc(carvo_test::i420_desc(16, 16), nullptr);
  f->timestamp = packet->timestamp;
  if (g.foreign_thread_output) {
    // The lambda captures locals by reference, which holds because the thread is joined before
    // they are used again or go out of scope.
    std::thread t([&] { rc = media_codec_done(ctx, f, attach); });
    t.join();
  } else {
    rc = media_codec_done(ctx, f, attach);
  }
  zv_media_frame_unref(f);
  g.done_rcs.push_back(rc);
  return rc;
}

// Setting just one of send_frame and send_packet is what makes the entry an encoder or a decoder.
// There is no need_restart slot, which the dynamic input test relies on.
media_codec_entry base_entry(bool encoder) {
  media_codec_entry e{};
  e.name = encoder ? "fake-encoder" : "fake-decoder";
  e.media_kind = MEDIA_CODEC_KIND_VIDEO;
  e.standard = MEDIA_CODEC_STANDARD_MJPG;  // no access-unit inspection
  e.provider = 900;
  e.open = f_open;
  e.start = f_start;
  e.stop = f_stop;
  e.close = f_close;
  e.flush = f_flush;
  if (encoder)
    e.send_frame = enc_send;
  else
    e.send_packet = dec_send;
  return e;
}

// The default size and format match what open_encoder configures, so a frame made with defaults
// passes the encoder's checks.
zv_media_frame* video_frame(int64_t ts, uint32_t base = ZV_PIX_FMT_I420, uint32_t w = 64,
                            uint32_t h = 32) {
  zv_video_frame_desc d{};
  d.format = base;
  d.width = w;
  d.height = h;
  zv_media_frame* f = zv_video_frame_alloc(d, nullptr);
  f->timestamp = ts;
  return f;
}

zv_media_packet* packet(int64_t ts) {
  zv_media_packet* p = zv_media_packet_alloc(4);
  p->timestamp = ts;
  return p;
}

// A queue of 0 leaves the context's own default in place. The size, format and queue are set
// before the open. EXPECT is used since gtest's ASSERT macros need a function returning void.
media_codec_context* open_encoder(const media_codec_entry& e, uint32_t queue = 0) {
  media_codec_context* ctx = media_codec_context_alloc("enc", &e, false);
  media_codec_video_set_width(ctx, 64);
  media_codec_video_set_height(ctx, 32);
  media_codec_video_set_pixel_format(ctx, ZV_PIX_FMT_I420);
  if (queue) media_codec_set_max_queue_size(ctx, queue);
  EXPECT_EQ(media_codec_open(ctx, nullptr), 0);
  return ctx;
}

// The local reference is dropped after the send whether it succeeded or not, so callers have only
// the result to look at.
int send_frame(media_codec_context* ctx, int64_t ts, uint32_t base = ZV_PIX_FMT_I420) {
  zv_media_frame* f = video_frame(ts, base);
  int rc = media_codec_send_frame(ctx, f, nullptr);
  zv_media_frame_unref(f);
  return rc;
}

int send_packet(media_codec_context* ctx, int64_t ts) {
  zv_media_packet* p = packet(ts);
  int rc = media_codec_send_packet(ctx, p, nullptr);
  zv_media_packet_unref(p);
  return rc;
}

class CodecPipeline : public ::testing::Test {
 protected:
  void SetUp() override { g = Fake(); }
};

// A queue of 17 gives 32 slots: sends 0 to 31 succeed and the next is refused. A queue of 0
// behaves as 16.
TEST_F(CodecPipeline, RingSizeIsThePowerOfTwoAtOrAboveTheQueueSize) {
  struct Case {
    uint32_t queue;
    uint32_t slots;
  } cases[] = {{16, 16}, {17, 32}, {0, 16}, {1, 1}, {3, 4}};
  media_codec_entry e = base_entry(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue);
    // The fixture resets the fake once per test, not once per row.
    g = Fake();
    g.no_output = false;
    media_codec_context* ctx = open_encoder(e, c.queue);
    // An encoder's ring refuses the output past its capacity.
    for (uint32_t i = 0; i < c.slots; ++i) ASSERT_EQ(send_frame(ctx, i), 0) << i;
    EXPECT_EQ(send_frame(ctx, c.slots), MEDIA_CODEC_EFAIL);
    zv_media_packet* p = nullptr;
    // The oldest output is still there, so a full encoder ring refuses the new one rather than
    // pushing out the old. Taking one out frees the slot that timestamp 100 then uses.
    ASSERT_EQ(media_codec_receive_packet(ctx, &p, nullptr), 0);
    EXPECT_EQ(p->timestamp, 0);
    zv_media_packet_unref(p);
    EXPECT_EQ(send_frame(ctx, 100), 0);
    media_codec_context_free(ctx);
  }
}

// Unlike an encoder, a decoder whose ring is full still accepts output and gives up the oldest.
// With 16 slots and 20 packets, frames 0 to 3 are lost and 4 to 19 remain.
TEST_F(CodecPipeline, UndrainedDecoderKeepsTheNewestSixteenAndLogsEachDrop) {
  media_codec_entry e = base_entry(false);
  media_codec_context* ctx = media_codec_context_alloc("dec", &e, false);
  ASSERT_EQ(media_codec_open(ctx, nullptr), 0);
  // Must exist before the sends, as the drops are logged while they run.
  carvo_test::BaseLogCapture log;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(send_packet(ctx, i), 0);
  int polls = 0;
  // Each matching line adds one, so the sum is the number of drops, 20 - 16 = 4.
  for (const std::string& l : log.lines()) polls += l.find("'dec' poll ") != std::string::npos;
  EXPECT_EQ(polls, 4);
  for (int i = 4; i < 20; ++i) {
    zv_media_frame* f = nullptr;
    media_codec_attach_data* a = nullptr;
    ASSERT_EQ(media_codec_receive_frame(ctx, &f, &a), 0);
    EXPECT_EQ(f->timestamp, i);
    ASSERT_NE(a, nullptr);
    // The index counts sends from 0 and the pts is the packet's timestamp. Both still fit their
    // frame after the drops, so the attachment is discarded together with its frame.
    EXPECT_EQ(a->index, static_cast<uint32_t>(i));
    EXPECT_EQ(a->pts, i);
    zv_media_frame_unref(f);
    media_codec_attach_data_unref(a);
  }
  zv_media_frame* f = nullptr;
  // No end of input was set, so an empty ring reports EQUEUEEMPTY and not EOS.
  EXPECT_EQ(media_codec_receive_frame(ctx, &f, nullptr), MEDIA_CODEC_EQUEUEEMPTY);
  // The four discarded outputs must not be left counted as delay.
  EXPECT_EQ(media_codec_get_delay(ctx), 0u);
  media_codec_context_free(ctx);
}

TEST_F(CodecPipeline, RestartCodeStopsStartsAndResendsTheSameInput) {
  media_codec_entry e = base_entry(true);
  media_codec_context* ctx = open_encoder(e);
  EXPECT_EQ(g.starts, 1);
  g.restart_answers = 1;
  EXPECT_EQ(send_frame(ctx, 7), 0);
  EXPECT_EQ(g.stops, 1);
  EXPECT_EQ(g.starts, 2);
  // The first 7 was recorded with the restart answer and the second when the restarted codec
  // accepted it.
  EXPECT_EQ(g.inputs, (std::vector<int64_t>{7, 7}));
  // A restart whose start fails is an encoding failure.
  g.restart_answers = 1;
  // Starts now stands at 2, so the start made by the next restart fails. The sender sees EENCODE
  // and not the slot's -55.
  g.start_fail_after = g.starts;
  g.start_rc = -55;
  EXPECT_EQ(send_frame(ctx, 8), MEDIA_CODEC_EENCODE);
  media_codec_context_free(ctx);
}

TEST_F(CodecPipeline, DecoderRestartNeedsAKeyFrame) {
  media_codec_entry e = base_entry(false);
  media_codec_context* ctx = media_codec_context_alloc("dec", &e, false);
  ASSERT_EQ(media_codec_open(ctx, nullptr), 0);
  g.restart_answers = 1;
  // No inspection runs for this standard, so the access unit is never an IDR.
  EXPECT_EQ(send_packet(ctx, 1), MEDIA_CODEC_ENEEDKEY);
  // One start from the open and one from the restart. The packet itself was not sent again, hence
  // the single input.
  EXPECT_EQ(g.starts, 2);
  EXPECT_EQ(g.inputs.size(), 1u);
  media_codec_context_free(ctx);
}

TEST_F(CodecPipeline, EndOfInputRefusesSendsAndDrainsOnEveryReceive) {
  for (bool encoder : {true, false}) {
    SCOPED_TRACE(encoder);
    g = Fake();
    media_codec_entry e = base_entry(encoder);
    // open_encoder also opens its context, so only the decoder needs the separate open below.
    media_codec_context* ctx = encoder ? open_encoder(e) : media_codec_context_alloc("dec", &e, false);
    if (!encoder) {
      ASSERT_EQ(media_codec_open(ctx, nullptr), 0);
    }
    ASSERT_EQ(encoder ? send_frame(ctx, 1) : send_packet(ctx, 1), 0);
    media_codec_set_eof(ctx);
    // The refusal comes from the pipeline; the codec does not see this input.
    EXPECT_EQ(encoder ? send_frame(ctx, 2) : send_packet(ctx, 2), MEDIA_CODEC_EOS);
    // One untyped pointer serves both directions; it is cast to the type that the chosen receive
    // function fills in.
    void* out = nullptr;
    int rc = encoder ? media_codec_receive_packet(ctx, reinterpret_cast<zv_media_packet**>(&out), nullptr)
                     : media_codec_receive_frame(ctx, reinterpret_cast<zv_media_frame**>(&out), nullptr);
    EXPECT_EQ(rc, 0);
    // The null input is sent even though an output was already waiting, so draining does not
    // depend on an empty ring.
    EXPECT_EQ(g.null_sends, 1);
    if (encoder)
      zv_media_packet_unref(static_cast<zv_media_packet*>(out));
    else
      zv_media_frame_unref(static_cast<zv_media_frame*>(out));
    rc = encoder ? media_codec_receive_packet(ctx, reinterpret_cast<zv_media_packet**>(&out), nullptr)
                 : media_codec_receive_frame(ctx, reinterpret_cast<zv_media_frame**>(&out), nullptr);
    // The second drain produced nothing and the ring is empty, which after the end of input means
    // EOS instead of EQUEUEEMPTY.
    EXPECT_EQ(rc, MEDIA_CODEC_EOS);
    EXPECT_EQ(g.null_sends, 2);
    media_codec_context_free(ctx);
  }
}

TEST_F(CodecPipeline, FormatMismatchIsStickyUntilTheNextOpen) {
  media_codec_entry e = base_entry(true);
  media_codec_context* ctx = open_encoder(e);
  // The encoder was opened for I420, so an NV12 frame is stopped before it reaches the send slot.
  EXPECT_EQ(send_frame(ctx, 1, ZV_PIX_FMT_NV12), MEDIA_CODEC_EFORMAT);
  EXPECT_EQ(send_frame(ctx, 2), MEDIA_CODEC_EFORMAT);  // a good frame fails too
  EXPECT_TRUE(g.inputs.empty());
  // The message names the expected and the received base, 6 for I420 and 9 for NV12.
  EXPECT_NE(std::string(media_codec_get_error_msg(ctx)).find("format mismatch expect 6 but 9"),
            std::string::npos);
  // A resolution mismatch is sticky the same way.
  media_codec_context* ctx2 = open_encoder(e);
  // Half the configured width of 64, with the format left correct so that only the size can be at
  // fault.
  zv_media_frame* f = video_frame(1, ZV_PIX_FMT_I420, 32, 32);
  EXPECT_EQ(media_codec_send_frame(ctx2, f, nullptr), MEDIA_CODEC_ERESOLUTION);
  zv_media_frame_unref(f);
  EXPECT_EQ(send_frame(ctx2, 2), MEDIA_CODEC_ERESOLUTION);
  media_codec_context_free(ctx2);
  media_codec_close(ctx);
  media_codec_context_free(ctx);
}

// These cases return the same codes as the sticky mismatches, but the frame itself is malformed,
// so later frames must still pass.
TEST_F(CodecPipeline, InvalidFramesAreRefusedWithoutStoringAnError) {
  media_codec_entry e = base_entry(true);
  media_codec_context* ctx = open_encoder(e);
  zv_media_frame* f = video_frame(1);
  // A left crop of 64 on a frame 64 wide leaves a visible width of 0.
  f->desc.video.crop_left = 64;  // nothing visible
  EXPECT_EQ(media_codec_send_frame(ctx, f, nullptr), MEDIA_CODEC_ERESOLUTION);
  f->desc.video.crop_left = 0;
  f->desc.video.format = 200;  // no such base
  EXPECT_EQ(media_codec_send_frame(ctx, f, nullptr), MEDIA_CODEC_EFORMAT);
  zv_media_frame_unref(f);
  // A good frame is accepted straight away, which shows that neither refusal was stored.
  EXPECT_EQ(send_frame(ctx, 2), 0);
  EXPECT_EQ(media_codec_send_frame(ctx, nullptr, nullptr), MEDIA_CODEC_ENULL);
  // Null is checked before direction: a null packet on an encoder gives ENULL, a real one EINVAL.
  EXPECT_EQ(media_codec_send_packet(ctx, nullptr, nullptr), MEDIA_CODEC_ENULL);
  zv_media_packet* p = packet(1);
  EXPECT_EQ(media_codec_send_packet(ctx, p, nullptr), MEDIA_CODEC_EINVAL);  // wrong direction
  zv_media_packet_unref(p);
  media_codec_context_free(ctx);
}

TEST_F(CodecPipeline, RecoverableErrorClearsOnTheNextSuccessfulSend) {
  media_codec_entry e = base_entry(true);
  media_codec_context* ctx = open_encoder(e);
  carvo_test::BaseLogCapture log;
  // One refusal only, so the second send reaches the accepting path in answer.
  g.recoverable_failures = 1;
  EXPECT_EQ(send_frame(ctx, 1), MEDIA_CODEC_EDELAYFULL);
  EXPECT_EQ(media_codec_get_error(ctx), MEDIA_CODEC_EDELAYFULL);
  EXPECT_EQ(send_frame(ctx, 2), 0);
  // The successful send resets both code and text; the caller has nothing to clear.
  EXPECT_EQ(media_codec_get_error(ctx), 0);
  EXPECT_STREQ(media_codec_get_error_msg(ctx), "");
  EXPECT_TRUE(log.contains("'enc' error recovered"));
  media_codec_context_free(ctx);
}

// What the application's callbacks saw, kept apart from the fake codec's own counters.
struct Collected {
  std::vector<int64_t> ts;
  int notifies = 0;
};
Collected g_out;
// The callback reads the frame without releasing it. An attachment is expected even though the
// sends pass none themselves.
int on_output(media_codec_context*, void* data, media_codec_attach_data* attach) {
  g_out.ts.push_back(static_cast<zv_media_frame*>(data)->timestamp);
  EXPECT_NE(attach, nullptr);
  return 0;
}
void on_notify(media_codec_context*, int code) {
  EXPECT_EQ(code, 0);
  g_out.notifies++;
}

// In the two queued rows the output of packet 0 waits until the send of packet 1 drains it, and
// output 1 then waits for media_codec_cycle. Hence one timestamp after two sends.
TEST_F(CodecPipeline, SynchronousAndAsynchronousDelivery) {
  struct Case {
    bool notify;
    bool foreign;
    std::vector<int64_t> after_two;  // outputs seen after two sends
  } cases[] = {
      {false, false, {0, 1}},  // synchronous: delivered during the send
      {false, true, {0}},      // codec thread: queued, delivered when the next send drains
      {true, false, {0}},      // asynchronous: queued and notified, drained by the next send
  };
  media_codec_entry e = base_entry(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.notify << c.foreign);
    g = Fake();
    g_out = Collected();
    g.foreign_thread_output = c.foreign;
    media_codec_context* ctx = media_codec_context_alloc("dec", &e, false);
    media_codec_set_output_callback(ctx, on_output);
    if (c.notify) media_codec_set_async_callback(ctx, on_notify);
    ASSERT_EQ(media_codec_open(ctx, nullptr), 0);
    ASSERT_EQ(send_packet(ctx, 0), 0);
    ASSERT_EQ(send_packet(ctx, 1), 0);
    EXPECT_EQ(g_out.ts, c.after_two);
    // Notification happens once per output as it is queued, so there are two even though only one
    // has been delivered by now.
    EXPECT_EQ(g_out.notifies, c.notify ? 2 : 0);
    media_codec_cycle(ctx);
    // The synchronous row had nothing left to drain, so an unchanged list also shows that no
    // output is delivered twice.
    EXPECT_EQ(g_out.ts, (std::vector<int64_t>{0, 1}));
    media_codec_context_free(ctx);
  }
}

TEST_F(CodecPipeline, AsyncModeWithoutOutputCallbackIsRefused) {
  media_codec_entry e = base_entry(false);
  media_codec_context* ctx = media_codec_context_alloc(nullptr, &e, false);
  media_codec_set_async_callback(ctx, on_notify);
  // Queued outputs would have no callback to go to, so the open is refused before the codec's open
  // slot runs.
  EXPECT_EQ(media_codec_open(ctx, nullptr), MEDIA_CODEC_EINVAL);
  EXPECT_FALSE(media_codec_is_open(ctx));
  EXPECT_EQ(g.opens, 0);
  media_codec_context_free(ctx);
}

TEST_F(CodecPipeline, OutputsAfterCloseAreDropped) {
  media_codec_entry e = base_entry(false);
  media_codec_context* ctx = media_codec_context_alloc("dec", &e, false);
  ASSERT_EQ(media_codec_open(ctx, nullptr), 0);
  media_codec_close(ctx);
  zv_media_frame* f = video_frame(1);
  EXPECT_EQ(media_codec_done(ctx, f, nullptr), MEDIA_CODEC_ECLOSED);
  EXPECT_EQ(zv_media_frame_refcount(f), 1);  // the caller keeps its reference
  zv_media_frame_unref(f);
  // A context that was open and then closed answers ECLOSED; one whose open failed answers
  // ENOTOPEN.
  EXPECT_EQ(send_packet(ctx, 2), MEDIA_CODEC_ECLOSED);
  media_codec_context_free(ctx);
}

TEST_F(CodecPipeline, DoneWithDataCopiesBehindTheHeadroom) {
  media_codec_entry e = base_entry(true);
  media_codec_context* ctx = open_encoder(e);
  const uint8_t bytes[] = {9, 8, 7};
  // Zero length and null data are each refused separately.
  EXPECT_EQ(media_codec_done_with_data(ctx, bytes, 0, nullptr), MEDIA_CODEC_EINVAL);
  EXPECT_EQ(media_codec_done_with_data(ctx, nullptr, 3, nullptr), MEDIA_CODEC_EINVAL);
  ASSERT_EQ(send_frame(ctx, 0), 0);  // makes this thread the sender
  zv_media_packet* first = nullptr;
  // Removes the output made by the send above, so the next receive returns the copied bytes.
  ASSERT_EQ(media_codec_receive_packet(ctx, &first, nullptr), 0);
  zv_media_packet_unref(first);
  ASSERT_EQ(media_codec_done_with_data(ctx, bytes, 3, nullptr), 0);
  zv_media_packet* p = nullptr;
  ASSERT_EQ(media_codec_receive_packet(ctx, &p, nullptr), 0);
  // The payload begins after the reserved headroom, and the packet size counts the three payload
  // bytes alone.
  EXPECT_EQ(p->offset, MEDIA_CODEC_PACKET_HEADROOM);
  ASSERT_EQ(zv_media_packet_size(p), 3u);
  EXPECT_EQ(std::memcmp(zv_media_packet_data(p), bytes, 3), 0);
  zv_media_packet_unref(p);
  media_codec_context_free(ctx);
}

// ---- lifecycle ----

TEST_F(CodecPipeline, UnnamedContextsCountUp) {
  media_codec_entry e = base_entry(true);
  media_codec_context* a = media_codec_context_alloc(nullptr, &e, false);
  media_codec_context* b = media_codec_context_alloc(nullptr, &e, false);
  unsigned na = 0, nb = 0;
  ASSERT_EQ(std::sscanf(media_codec_get_name(a), "codec-%u", &na), 1);
  ASSERT_EQ(std::sscanf(media_codec_get_name(b), "codec-%u", &nb), 1);
  // Other tests in the process may have used up numbers already, so just a lower bound and the
  // step between the two are checked.
  EXPECT_GE(na, 1u);
  EXPECT_EQ(nb, na + 1);
  // Without an entry there is nothing to build on, and the allocation returns null.
  EXPECT_EQ(media_codec_context_alloc(nullptr, nullptr, false), nullptr);
  media_codec_context_free(a);
  media_codec_context_free(b);
}

TEST_F(CodecPipeline, FailedOpenSlotClosesOnceAndLeavesTheContextUnopened) {
  media_codec_entry e = base_entry(true);
  g.open_rc = MEDIA_CODEC_EOPEN;
  media_codec_context* ctx = media_codec_context_alloc("enc", &e, false);
  EXPECT_EQ(media_codec_open(ctx, nullptr), MEDIA_CODEC_EOPEN);
  // The close slot runs even though the open slot failed, so a codec can release there what a
  // partial open acquired. The later close and free must not run it again.
  EXPECT_EQ(g.closes, 1);
  EXPECT_FALSE(media_codec_is_open(ctx));
  media_codec_close(ctx);
  media_codec_context_free(ctx);
  EXPECT_EQ(g.closes, 1);
}

TEST_F(CodecPipeline, FailedStartAfterOpenClosesOnce) {
  media_codec_entry e = base_entry(true);
  // Fails the very first start, after the open slot has succeeded.
  g.start_fail_after = 0;
  g.start_rc = -77;
  media_codec_context* ctx = media_codec_context_alloc("enc", &e, false);
  // The start slot's code reaches the caller unchanged, unlike a failed start during a restart,
  // which becomes EENCODE.
  EXPECT_EQ(media_codec_open(ctx, nullptr), -77);
  EXPECT_FALSE(media_codec_is_open(ctx));
  EXPECT_EQ(send_frame(ctx, 1), MEDIA_CODEC_ENOTOPEN);
  media_codec_close(ctx);
  media_codec_context_free(ctx);
  EXPECT_EQ(g.closes, 1);
  EXPECT_EQ(g.stops, 1);  // the failed start is undone by the stop slot
}

TEST_F(CodecPipeline, DynamicInputStartsAtTheFirstSendAndFollowsTheFrame) {
  media_codec_entry e = base_entry(true);
  media_codec_context* ctx = media_codec_context_alloc("enc", &e, false);
  zv_variant* params = zv_variant_new_dict();
  zv_variant_dict_set_bool(params, "dynamic-input", true);
  ASSERT_EQ(media_codec_open(ctx, params), 0);
  zv_variant_unref(params);
  // Size and format are not configured here, so the start waits for the first frame to supply
  // them.
  EXPECT_EQ(g.starts, 0);
  EXPECT_EQ(send_frame(ctx, 1), 0);
  EXPECT_EQ(g.starts, 1);
  EXPECT_EQ(media_codec_video_get_width(ctx), 64);
  EXPECT_EQ(media_codec_video_get_pixel_format(ctx), ZV_PIX_FMT_I420);
  // A new size restarts the codec (no need_restart slot, dynamic input set).
  zv_media_frame* f = video_frame(2, ZV_PIX_FMT_I420, 128, 64);
  // With fixed input this frame would be refused with ERESOLUTION. Here it causes one stop and one
  // more start, and the parameters take the new size.
  EXPECT_EQ(media_codec_send_frame(ctx, f, nullptr), 0);
  zv_media_frame_unref(f);
  EXPECT_EQ(g.starts, 2);
  EXPECT_EQ(g.stops, 1);
  EXPECT_EQ(media_codec_video_get_width(ctx), 128);
  media_codec_context_free(ctx);
}

TEST_F(CodecPipeline, CloseRunsStopAndCloseOnceAndFreeClosesAnOpenContext) {
  media_codec_entry e = base_entry(true);
  media_codec_context* ctx = open_encoder(e);
  media_codec_close(ctx);
  // The second close finds the context closed and must not run the slots again.
  media_codec_close(ctx);
  EXPECT_EQ(g.stops, 1);
  EXPECT_EQ(g.closes, 1);
  media_codec_context_free(ctx);
  EXPECT_EQ(g.closes, 1);

  g = Fake();
  ctx = open_encoder(e);
  // Two holders now exist, so the first free gives up one reference and the second one closes and
  // destroys.
  media_codec_context_ref(ctx);
  media_codec_context_free(ctx);
  EXPECT_EQ(g.closes, 0);  // a reference is still held
  media_codec_context_free(ctx);
  EXPECT_EQ(g.stops, 1);
  EXPECT_EQ(g.closes, 1);
}

// Lives outside the fake's state, so the fixture does not reset it and the test has to zero it.
int g_user_frees = 0;
void count_free(void*) { g_user_frees++; }

TEST_F(CodecPipeline, UserDataIsFreedOnReplaceAndFreeButNotWhenStoredAgain) {
  media_codec_entry e = base_entry(true);
  media_codec_context* ctx = media_codec_context_alloc("enc", &e, false);
  int a = 0, b = 0;
  g_user_frees = 0;
  media_codec_set_user_data(ctx, &a, count_free);
  // Storing the same pointer again must not free it, or the context would be left holding freed
  // data.
  media_codec_set_user_data(ctx, &a, count_free);
  EXPECT_EQ(g_user_frees, 0);
  media_codec_set_user_data(ctx, &b, count_free);
  // Replacing a by b frees a; freeing the context later frees b, which makes two.
  EXPECT_EQ(g_user_frees, 1);
  EXPECT_EQ(media_codec_get_user_data(ctx), &b);
  media_codec_context_free(ctx);
  EXPECT_EQ(g_user_frees, 2);
}

TEST_F(CodecPipeline, ErrorTextKeepsAtMost2046Bytes) {
  media_codec_entry e = base_entry(true);
  media_codec_context* ctx = media_codec_context_alloc("enc", &e, false);
  std::string big(5000, 'x');
  // The macro yields the code it was given, -5, while the 5000 characters are cut to 2046 in the
  // stored text.
  EXPECT_EQ(MEDIA_CODEC_SET_ERROR(ctx, false, -5, 3, "%s", big.c_str()), -5);
  EXPECT_EQ(std::strlen(media_codec_get_error_msg(ctx)), 2046u);
  EXPECT_EQ(media_codec_get_error_sub_code(ctx), 3);
  // A successful open clears it.
  ASSERT_EQ(media_codec_open(ctx, nullptr), 0);
  EXPECT_EQ(media_codec_get_error(ctx), 0);
  // A null context yields an empty string and not a null pointer, so the result can be printed or
  // compared directly.
  EXPECT_STREQ(media_codec_get_error_msg(nullptr), "");
  media_codec_context_free(ctx);
}

TEST_F(CodecPipeline, ContextRoundTripsThroughItsVariantForm) {
  media_codec_entry e = base_entry(true);
  // The conversion back receives only the variant and no entry, so the entry has to be registered
  // beforehand.
  ASSERT_EQ(media_codec_register(&e), 0);
  media_codec_context* ctx = media_codec_context_alloc("round", &e, false);
  media_codec_video_set_bitrate(ctx, 4321);
  media_codec_video_set_width(ctx, 640);
  zv_variant* v = media_codec_context_to_variant(ctx);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(zv_variant_dict_get_string(v, "name", ""), "round");
  // The result is a second, independent context with its own free, holding the name, bitrate and
  // width of the first.
  media_codec_context* back = media_codec_context_from_variant(v);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(media_codec_get_name(back), "round");
  EXPECT_EQ(media_codec_video_get_bitrate(back), 4321);
  EXPECT_EQ(media_codec_video_get_width(back), 640);
  zv_variant_unref(v);
  media_codec_context_free(back);
  media_codec_context_free(ctx);
}

}  // namespace
