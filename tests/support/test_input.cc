/*
 * Feeds scripted packets to a session through the carvo_input callbacks and checks the events,
 * results and log lines that come back. A script is written by hand or read from a media file by
 * script_from_file, and make_test_input puts it behind the op_ functions. run_session takes such
 * inputs through a whole run, and the sequence checks judge the events it returns. A blocked read
 * and the cancel that ends it may be on different threads, so they meet through a mutex and a
 * condition variable.
 */
#include "support/test_input.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

extern "C" {
#include <libavformat/avformat.h>
}

#include "base/zv_alloc.h"
#include "modules/libcarvo/common.h"
#include "support/result_codes.h"

namespace carvo_test {
namespace {

// State of one scripted input. next is the row the following read serves, and position the payload
// bytes served so far. calls may be null; otherwise it belongs to the test and must outlive the
// input, because destruction is counted too.
struct TestInput {
  carvo_input head;  // first: the session sees only this
  TestInputScript script;
  TestInputCalls* calls;
  size_t next = 0;
  int64_t position = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
};

// The cast is valid only while head is the first member, where both pointers have the same
// address.
TestInput* self(carvo_input* in) { return reinterpret_cast<TestInput*>(in); }

template <typename F>
void count(TestInput* t, F f) {
  if (t->calls) f(*t->calls);
}

int op_open(carvo_input* in) {
  count(self(in), [](TestInputCalls& c) { ++c.opens; });
  return self(in)->script.open_result;
}

void free_payload(void* owner) { zv_free(owner); }

int op_read(carvo_input* in, int type, carvo_packet* out, int64_t* pts_out) {
  TestInput* t = self(in);
  count(t, [](TestInputCalls& c) { ++c.reads; });
  // Checked before the cursor moves, so a read of the wrong type is counted but uses up no packet.
  if (type != t->script.media_type) return -8;
  if (t->next >= t->script.packets.size()) {
    if (t->script.block_at_end) {
      std::unique_lock<std::mutex> lock(t->mu);
      // Waits for op_cancel. The predicate also covers a cancel that came before this read, which
      // then returns at once.
      t->cv.wait(lock, [t] { return t->cancelled; });
      if (pts_out) *pts_out = out->pts;
      return -9;
    }
    if (pts_out) *pts_out = out->pts;
    return t->script.end_result;
  }
  // The cursor moves on even when the row carries an error, so a script can put one failing read
  // between good ones.
  const TestPacket& row = t->script.packets[t->next++];
  out->pts = row.pts;
  out->dts = row.dts;
  out->duration = row.duration;
  out->flags = row.flags;
  if (!row.data.empty()) {
    // The packet gets its own copy, with buf as both data and owner, so free_payload returns it to
    // the allocator it came from. The script's bytes stay intact for a rewind.
    auto* buf = static_cast<uint8_t*>(zv_malloc(row.data.size()));
    std::memcpy(buf, row.data.data(), row.data.size());
    carvo_packet_set(out, buf, static_cast<uint32_t>(row.data.size()), buf, free_payload);
  }
  t->position += static_cast<int64_t>(row.data.size());
  if (pts_out) *pts_out = out->pts;
  // A failing row still sets the times and advances position, but its payload is released here, so
  // no data is handed over with an error. pts_out is filled first and does not depend on what the
  // release leaves behind.
  if (row.result != 0) carvo_packet_release(out);
  return row.result;
}

void op_sync_min(carvo_input* in, int64_t, AVRational) {
  count(self(in), [](TestInputCalls& c) { ++c.sync_min; });
}
void op_sync_max(carvo_input* in, int64_t pts, AVRational) {
  count(self(in), [pts](TestInputCalls& c) {
    ++c.sync_max;
    c.last_sync_max = pts;
  });
}

int op_time_base(carvo_input* in, int type, AVRational* out) {
  TestInput* t = self(in);
  // A scripted error comes before the type check, so it is returned for every type.
  if (t->script.time_base_result != 0) return t->script.time_base_result;
  if (type != t->script.media_type) return -4;
  *out = t->script.time_base;
  return 0;
}

int op_frame_rate(carvo_input* in, AVRational* out) {
  TestInput* t = self(in);
  if (t->script.frame_rate_result != 0) return t->script.frame_rate_result;
  *out = t->script.frame_rate;
  return 0;
}

// Lends the script's own parameters: the caller must not free them or use them after the input is
// gone.
int op_codecpar(carvo_input* in, int type, AVCodecParameters** out) {
  TestInput* t = self(in);
  if (type != t->script.media_type || !t->script.codecpar) return -4;
  *out = t->script.codecpar.get();
  return 0;
}

// Each call makes a new copy that the input does not keep track of, so freeing it is up to the
// caller. Empty extradata gives null and 0 with a success code.
int op_extradata(carvo_input* in, int, uint8_t** data, uint32_t* size) {
  TestInput* t = self(in);
  *data = nullptr;
  *size = 0;
  if (t->script.extradata.empty()) return 0;
  *data = static_cast<uint8_t*>(zv_memdup(t->script.extradata.data(), t->script.extradata.size()));
  *size = static_cast<uint32_t>(t->script.extradata.size());
  return 0;
}

int op_media_type(carvo_input* in) { return self(in)->script.media_type; }

// Counting comes first because it reads t->calls. The object was built by placement new in zv
// memory, so the destructor is called by hand and the memory freed separately.
void op_destroy(carvo_input* in) {
  TestInput* t = self(in);
  count(t, [](TestInputCalls& c) { ++c.destroys; });
  t->~TestInput();
  zv_free(t);
}

void op_cancel(carvo_input* in) {
  TestInput* t = self(in);
  count(t, [](TestInputCalls& c) { ++c.cancels; });
  // Setting the flag under the lock keeps a reader from missing the wake-up between testing the
  // flag and going to sleep.
  std::lock_guard<std::mutex> lock(t->mu);
  t->cancelled = true;
  t->cv.notify_all();
}

void op_close(carvo_input* in) {
  count(self(in), [](TestInputCalls& c) { ++c.closes; });
}

int64_t op_size(carvo_input* in) {
  TestInput* t = self(in);
  // A scripted size of -2 asks for the sum of the payloads, so rows of 100 and 50 bytes give 150.
  // Other values, negative ones included, are returned unchanged.
  if (t->script.size != -2) return t->script.size;
  int64_t total = 0;
  for (const auto& p : t->script.packets) total += static_cast<int64_t>(p.data.size());
  return total;
}

int64_t op_position(carvo_input* in) { return self(in)->position; }

uint8_t op_growing(carvo_input* in) {
  TestInput* t = self(in);
  std::lock_guard<std::mutex> lock(t->mu);
  // A cancelled input no longer counts as growing, whatever the script says.
  return t->script.growing && !t->cancelled ? 1 : 0;
}

// Starts the script over but leaves cancelled set, so a cancelled input that blocks at its end
// will not block again.
int op_rewind(carvo_input* in) {
  TestInput* t = self(in);
  t->next = 0;
  t->position = 0;
  return 0;
}

}  // namespace

// Returns an input whose single reference belongs to the caller. Allocation must match op_destroy:
// zv memory with the object constructed in it.
carvo_input* make_test_input(TestInputScript script, TestInputCalls* calls) {
  void* mem = zv_mallocz(sizeof(TestInput));
  auto* t = new (mem) TestInput();
  carvo_input_init(&t->head);
  // Replaces the whole head. Without extradata the callback itself is null, so a session also
  // meets inputs that lack it.
  t->head = carvo_input{
      .open = op_open,
      .read_packet = op_read,
      .set_sync_pts_min = op_sync_min,
      .set_sync_pts_max = op_sync_max,
      .get_time_base = op_time_base,
      .get_frame_rate = op_frame_rate,
      .get_codec_parameters = op_codecpar,
      .get_extradata = script.extradata.empty() ? nullptr : op_extradata,
      .get_media_type = op_media_type,
      .destroy = op_destroy,
      .cancel = op_cancel,
      .close = op_close,
      .get_size = op_size,
      .get_position = op_position,
      .is_growing = op_growing,
      .rewind = op_rewind,
      .refcount = 1,
      .kind = script.kind,
  };
  // Moved only now, because the table above still reads extradata and kind from script.
  t->script = std::move(script);
  t->calls = calls;
  return &t->head;
}

// If the file cannot be opened or analysed, or has no such stream, the script comes back without
// packets or codec parameters, so callers should check for that.
TestInputScript script_from_file(const std::string& path, int media_type, AVRational target_tb) {
  TestInputScript script;
  script.media_type = media_type;
  AVFormatContext* raw_ic = nullptr;
  if (carvo_ff::open_input(&raw_ic, path.c_str(), nullptr) < 0) return script;
  // From here ic owns the context, so the early returns below need no cleanup.
  carvo_ff::input_ptr ic(raw_ic);
  if (avformat_find_stream_info(ic.get(), nullptr) < 0) return script;
  const int index = carvo_ff::find_stream(ic.get(), media_type);
  if (index < 0) return script;
  AVStream* st = ic->streams[index];
  AVCodecParameters* par = avcodec_parameters_alloc();
  avcodec_parameters_copy(par, st->codecpar);
  script.codecpar = std::shared_ptr<AVCodecParameters>(par, carvo_ff::codecpar_freer());
  const AVRational src_tb = st->time_base;
  // A target with a numerator of 0 or less keeps the stream's own time base.
  const AVRational tb = target_tb.num > 0 ? target_tb : src_tb;
  script.time_base = tb;
  // An unknown rate leaves the script's default, which then also sets the made-up video times.
  if (st->r_frame_rate.num > 0 && st->r_frame_rate.den > 0) script.frame_rate = st->r_frame_rate;
  const AVRational fps = script.frame_rate;
  carvo_ff::packet_ptr owned(av_packet_alloc());
  AVPacket* pkt = owned.get();
  int64_t frame = 0;
  int64_t made_up_audio = 0;
  const bool raw = (ic->iformat->flags & AVFMT_NOTIMESTAMPS) != 0;
  while (av_read_frame(ic.get(), pkt) >= 0) {
    if (pkt->stream_index == index) {
      TestPacket row;
      row.data.assign(reinterpret_cast<const char*>(pkt->data), static_cast<size_t>(pkt->size));
      if (raw || pkt->pts == AV_NOPTS_VALUE || pkt->dts == AV_NOPTS_VALUE) {
        // Raw streams: one frame time per packet, as a recorder's index would give.
        if (media_type == AVMEDIA_TYPE_VIDEO) {
          // Computed from the frame count, so rounding does not build up: 30 fps in milliseconds
          // gives 0, 33, 67.
          row.pts = row.dts = av_rescale_q(frame, av_inv_q(fps), tb);
          row.duration = av_rescale_q(1, av_inv_q(fps), tb);
        } else {
          const int samples = par->frame_size > 0 ? par->frame_size : 1024;
          // made_up_audio counts samples, not packets: 1024 per packet at 48000 Hz gives 0, 21, 43
          // in milliseconds.
          row.pts = row.dts = av_rescale_q(made_up_audio, AVRational{1, par->sample_rate}, tb);
          row.duration = av_rescale_q(samples, AVRational{1, par->sample_rate}, tb);
          made_up_audio += samples;
        }
      } else {
        row.pts = av_rescale_q(pkt->pts, src_tb, tb);
        row.dts = av_rescale_q(pkt->dts, src_tb, tb);
        row.duration = av_rescale_q(pkt->duration, src_tb, tb);
      }
      if (pkt->flags & AV_PKT_FLAG_KEY) row.flags = CARVO_PACKET_FLAG_KEY;
      script.packets.push_back(std::move(row));
      ++frame;
    }
    // Packets of other streams need this too, since each read hands over a new reference.
    av_packet_unref(pkt);
  }
  return script;
}

void EventLog::cb(void* user, int event, int value) {
  auto* log = static_cast<EventLog*>(user);
  // Each stop value is checked as it arrives, so a test using this log fails on an undocumented
  // code even if it never looks at the events.
  if (event == CARVO_EVENT_STOP) {
    EXPECT_TRUE(IsDocumentedCode(value)) << "as the stop event's value";
  }
  std::lock_guard<std::mutex> lock(log->mu_);
  log->events_.emplace_back(event, value);
}

// Returns a copy, so the caller can go through it while more events arrive.
std::vector<Event> EventLog::events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

bool EventLog::has_stop() const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& e : events_)
    if (e.first == 4) return true;
  return false;
}

std::string to_string(const std::vector<Event>& ev) {
  std::string s;
  for (const auto& e : ev) s += std::to_string(e.first) + "(" + std::to_string(e.second) + ") ";
  return s;
}

namespace {

// Checks 0(0) 1(0) and then progress events only, up to index end (exclusive).
::testing::AssertionResult check_running_part(const std::vector<Event>& ev, size_t end) {
  if (ev.size() < 2 || ev[0] != Event{0, 0} || ev[1] != Event{1, 0})
    return ::testing::AssertionFailure() << "does not start with 0(0) 1(0): " << to_string(ev);
  int last = 0;
  for (size_t i = 2; i < end; ++i) {
    // Progress may repeat but not fall, and 100 is kept for the end of a successful run: 1(40)
    // 1(35) fails, and so does an early 1(100).
    if (ev[i].first != 1 || ev[i].second < last || ev[i].second > 99)
      return ::testing::AssertionFailure() << "bad progress at " << i << ": " << to_string(ev);
    last = ev[i].second;
  }
  return ::testing::AssertionSuccess();
}

int count_stops(const std::vector<Event>& ev) {
  int n = 0;
  for (const auto& e : ev) n += e.first == 4;
  return n;
}

}  // namespace

::testing::AssertionResult IsSuccessSequence(const std::vector<Event>& ev, int stop) {
  // The shortest success is 0(0) 1(0) 3 2 1(100) 4, six events. The size test comes first so that
  // the indexing from the end below stays in range.
  if (ev.size() < 6 || count_stops(ev) != 1 || ev.back() != Event{4, stop})
    return ::testing::AssertionFailure() << "want one stop " << stop << " last: " << to_string(ev);
  const size_t n = ev.size();
  if (ev[n - 2] != Event{1, 100} || ev[n - 3].first != 2 || ev[n - 4].first != 3)
    return ::testing::AssertionFailure() << "want ... 3 2 1(100) 4: " << to_string(ev);
  return check_running_part(ev, n - 4);
}

::testing::AssertionResult IsFailedRunSequence(const std::vector<Event>& ev, int stop,
                                               const std::vector<int>& extra) {
  if (count_stops(ev) != 1 || ev.empty() || ev.back() != Event{4, stop})
    return ::testing::AssertionFailure() << "want one stop " << stop << " last: " << to_string(ev);
  const size_t n = ev.size();
  if (n < 3 + extra.size()) return ::testing::AssertionFailure() << "too short: " << to_string(ev);
  // extra lists the event numbers expected just before the stop; their values are not compared.
  // With five events and extra {3}, index 3 must hold event 3, and indexes 0 to 2 form the running
  // part.
  for (size_t i = 0; i < extra.size(); ++i)
    if (ev[n - 1 - extra.size() + i].first != extra[i])
      return ::testing::AssertionFailure() << "want extra events before the stop: " << to_string(ev);
  return check_running_part(ev, n - 1 - extra.size());
}

// The logger keeps this pointer, so the object must stay at its address until the destructor
// closes the logger.
LogCapture::LogCapture(uint32_t level) {
  carvo_default_logger_open_with_callback(on_line, this, 0);
  carvo_default_logger_set_level(level);
}

LogCapture::~LogCapture() {
  carvo_default_logger_close();
  // Sets level 4, not the level that was active before the capture.
  carvo_default_logger_set_level(4);
}

void LogCapture::on_line(void* user, uint32_t, const char*, uint32_t, const char* text, uint32_t length) {
  auto* self = static_cast<LogCapture*>(user);
  // CARVO_TEST_LOG=1 echoes the captured lines, for reading a failing run.
  static const bool echo = getenv("CARVO_TEST_LOG") != nullptr;
  if (echo) fwrite(text, 1, length, stderr);
  std::lock_guard<std::mutex> lock(self->mu_);
  // The line is copied by its length, so text needs no terminating null.
  self->lines_.emplace_back(text, length);
}

bool LogCapture::contains(const std::string& text) const { return count(text) > 0; }

int LogCapture::count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  // Counts matching lines; a line holding the text twice adds 1.
  for (const auto& l : lines_) n += l.find(text) != std::string::npos;
  return n;
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

RunResult run_session(const std::string& out, std::vector<carvo_input*> inputs, zv_variant* params) {
  RunResult r;
  carvo_session* s = nullptr;
  EXPECT_EQ(carvo_open_ex(&s, out.c_str(), params), 0);
  if (!s) return r;
  for (carvo_input*& in : inputs) {
    EXPECT_EQ(carvo_add_input(s, in), 0);
    // Gives up the caller's reference at once, so the session alone keeps the input alive during
    // the run.
    carvo_input_close(&in);
  }
  EventLog log;
  r.ret = carvo_start(s, EventLog::cb, &log);
  EXPECT_TRUE(IsDocumentedCode(r.ret)) << "as the run's result";
  // Closed before the events are copied, so events sent while closing are included, and log
  // outlives the session that points to it.
  carvo_close(&s);
  r.events = log.events();
  return r;
}

namespace {

// As in TestInput, head must stay first for the cast in counted_destroy.
struct CountedInput {
  carvo_input head;
  std::atomic<int>* destroyed;
};

void counted_destroy(carvo_input* in) {
  auto* f = reinterpret_cast<CountedInput*>(in);
  f->destroyed->fetch_add(1);
  // Matches the new in make_counted_input; zv_free would be wrong here.
  delete f;
}

}  // namespace

// Sets only the destroy callback after initialization, which suits tests of ownership rather than
// reading. The counter must outlive the input.
carvo_input* make_counted_input(std::atomic<int>* destroyed) {
  auto* f = new CountedInput{};
  carvo_input_init(&f->head);
  f->head.destroy = counted_destroy;
  f->destroyed = destroyed;
  return &f->head;
}

}  // namespace carvo_test
