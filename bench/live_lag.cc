// live_lag: follows a recording written in real time (by make_recording --realtime) with a
// session on its growing files and prints the time from the first video record's append to
// the start event, and the lag from each video record's append to the moment its packet is
// handed to the MP4 writer (median and maximum), in milliseconds.
//
//   live_lag MAKE_RECORDING VIDEO.h264 AUDIO.aac WORK_DIR
#include <libcarvo.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Fractional milliseconds, negative when t lies before t0.
double ms_since(Clock::time_point t0, Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t - t0).count();
}

// Returns -1 for a path that cannot be read, so callers can tell a missing file from an empty one.
int64_t size_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Guards g_written alone, which on_line fills while the session runs and main reads at the end.
// g_started has no lock: it is published through g_has_start.
std::mutex g_mu;
std::map<int64_t, Clock::time_point> g_written;  // video dts (1/30000) -> first write time
Clock::time_point g_started{};
std::atomic<bool> g_has_start{false}, g_has_stop{false};
std::atomic<int> g_stop{0};

// Log callback that turns the log into a measuring point: a line holding kTag gives the dts of a
// packet and the moment it was written. The text comes with a length, so it is copied into a
// string, which also gives strtoll its terminator.
void on_line(void*, uint32_t, const char*, uint32_t, const char* text, uint32_t length) {
  static const char kTag[] = "media type 0 write interleaved dts:";
  std::string line(text, length);
  const size_t at = line.find(kTag);
  if (at == std::string::npos) return;
  const int64_t dts = std::strtoll(line.c_str() + at + sizeof kTag - 1, nullptr, 10);
  std::lock_guard<std::mutex> g(g_mu);
  // emplace leaves an existing entry alone, so a dts logged twice keeps its first time.
  g_written.emplace(dts, Clock::now());
}

void on_event(void*, int event, int value) {
  if (event == 0) {
    // The time is stored before the flag, so a thread that sees g_has_start true also sees
    // g_started. The stop value and g_has_stop follow the same order.
    g_started = Clock::now();
    g_has_start = true;
  }
  if (event == 4) {
    g_stop = value;
    g_has_stop = true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: live_lag MAKE_RECORDING VIDEO.h264 AUDIO.aac WORK_DIR\n");
    return 2;
  }
  const std::string maker = argv[1], video = argv[2], audio = argv[3], dir = argv[4];
  const std::string rec = dir + "/live";
  const std::string vc = rec + "/video.content", vi = rec + "/video.index";
  const std::string ac = rec + "/audio.content", ai = rec + "/audio.index";
  const std::string out = dir + "/live.mp4";
  // An index left by an earlier run would end the wait below before the new recording exists, and
  // its size would count as appended records.
  std::remove(vi.c_str());
  std::remove(ai.c_str());

  const Clock::time_point t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execl(maker.c_str(), maker.c_str(), "--realtime", "--video", video.c_str(), "--audio", audio.c_str(),
          "--out", rec.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit leaves the stdio buffers and exit handlers copied from
    // the parent untouched.
    _exit(127);
  }
  while (size_of(vi) < 0 || size_of(ai) < 0 || size_of(vc) < 0 || size_of(ac) < 0)
    std::this_thread::sleep_for(std::chrono::microseconds(200));

  // The callback has to be in place before carvo_start, or the first packets would have no write
  // time to match.
  carvo_default_logger_open_with_callback(on_line, nullptr, 0);
  carvo_default_logger_set_level(5);
  carvo_input* vin = nullptr;
  carvo_input* ain = nullptr;
  carvo_session* s = nullptr;
  if (carvo_file_input_open(&vin, vc.c_str(), vi.c_str(), 0) != 0 ||
      carvo_file_input_open(&ain, ac.c_str(), ai.c_str(), 0) != 0 || carvo_open(&s, out.c_str(), 1) != 0) {
    std::fprintf(stderr, "live_lag: cannot open the session\n");
    return 1;
  }
  carvo_add_input(s, vin);
  carvo_add_input(s, ain);
  if (carvo_start(s, on_event, nullptr) != 0) return 1;

  // Append time of each video record, seen by watching the index grow.
  std::vector<Clock::time_point> appended;
  int status = 0;
  for (;;) {
    // The index is an 18-byte header followed by 18-byte records. A size of 60 gives (60 - 18) /
    // 18 = 2, so a half-written third record waits for a later round. Records found in the same
    // round get almost the same time, which makes the polling interval part of the error.
    const int64_t n = (size_of(vi) - 18) / 18;
    while (static_cast<int64_t>(appended.size()) < n) appended.push_back(Clock::now());
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  // Records may have been appended between the last size check and the writer's exit, so the index
  // is measured once more.
  const int64_t n = (size_of(vi) - 18) / 18;
  while (static_cast<int64_t>(appended.size()) < n) appended.push_back(Clock::now());
  // The sizes are final only now that the writer has exited, hence the call after waitpid.
  carvo_file_input_complete(vin, size_of(vc), size_of(vi));
  carvo_file_input_complete(ain, size_of(ac), size_of(ai));
  while (!g_has_stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  carvo_close(&s);
  carvo_input_close(&vin);
  carvo_input_close(&ain);
  carvo_default_logger_close();

  // Record k's timestamp from the index, its packet's dts is that in 1/30000.
  FILE* f = std::fopen(vi.c_str(), "rb");
  std::vector<double> lags;
  if (f) {
    std::fseek(f, 18, SEEK_SET);
    unsigned char b[18];
    for (size_t k = 0; k < appended.size() && std::fread(b, 1, 18, f) == 18; ++k) {
      // The timestamp is a little-endian 32-bit value in bytes 14 to 17. The top byte is widened
      // to unsigned first, since shifting it as an int could reach the sign bit.
      const uint32_t ts = b[14] | b[15] << 8 | b[16] << 16 | static_cast<uint32_t>(b[17]) << 24;
      std::lock_guard<std::mutex> g(g_mu);
      // A timestamp of 33 ms becomes 33 * 30 = 990 ticks of 1/30000 s, the key on_line stored.
      auto it = g_written.find(static_cast<int64_t>(ts) * 30);
      // Records with no logged packet are left out, so the printed count is of matches, not of
      // appended records.
      if (it != g_written.end()) lags.push_back(ms_since(appended[k], it->second));
    }
    std::fclose(f);
  }
  // A non-empty lags also means a non-empty appended, which appended.front() below depends on.
  if (lags.empty() || !g_has_start) {
    std::fprintf(stderr, "live_lag: no packet matched (stop %d)\n", g_stop.load());
    return 1;
  }
  std::vector<double> sorted = lags;
  std::sort(sorted.begin(), sorted.end());
  std::printf("records: %zu video, stop %d\n", lags.size(), g_stop.load());
  std::printf("start event after the first video record: %.0f ms (target <= 1000)\n",
              ms_since(appended.front(), g_started));
  // For an even count this takes the upper of the two middle values: with 4 lags, index 2. The
  // targets are only printed; the exit code depends on the stop value.
  std::printf("append-to-output lag: median %.0f ms (target < 500), max %.0f ms\n",
              sorted[sorted.size() / 2], sorted.back());
  (void)t0;
  return g_stop == 0 ? 0 : 1;
}
