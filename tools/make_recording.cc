// make_recording: turns an Annex B H.264/HEVC file and an ADTS AAC file into the raw
// content + index pairs a recorder writes, through the library's own index writer.
// With --realtime it writes each payload when its timestamp falls due, content first and
// then its index record, so a reader can follow the files while they grow.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/zv_logger.h"
#include "bitstream/h2645_util.h"
#include "modules/libcarvo_util/media_raw_file.h"

namespace {

const char kUsage[] =
    "usage: make_recording [--video IN.h264|IN.hevc] [--audio IN.aac] --out DIR\n"
    "                      [--codec h264|hevc] [--fps N] [--realtime] [--speed X]\n"
    "\n"
    "Splits an Annex B video stream into access units and an ADTS stream into frames and\n"
    "writes them as a raw recording:\n"
    "  DIR/video.content  the access units back to back     DIR/video.index  its index\n"
    "  DIR/audio.content  the ADTS frames back to back      DIR/audio.index  its index\n"
    "Each index is an 18-byte header (record type 2 video, 1 audio) followed by one\n"
    "18-byte block per payload: size, offset in the content file, timestamp in ms.\n"
    "\n"
    "  --video FILE   Annex B H.264 or HEVC elementary stream\n"
    "  --audio FILE   ADTS AAC stream\n"
    "  --out DIR      output folder (made when missing; existing pairs are replaced)\n"
    "  --codec NAME   h264 or hevc; default: guessed from the first NAL unit\n"
    "  --fps N        video frame rate for the timestamps (default 30; 29.97 works)\n"
    "  --realtime     write each payload when its time comes, like a live recorder\n"
    "  --speed X      with --realtime, run X times faster than real time (default 1)\n"
    "At least one of --video and --audio is needed. Exit status 0 on success, 2 on bad\n"
    "arguments, 1 when an input cannot be read or an output cannot be written.\n";

// A slice of Track::data, not a copy of the bytes: both splitters return these, and write_next
// reads the bytes back through the offset, so the loaded data must stay unchanged until the track
// is written.
struct Payload {
  uint64_t offset;  // in the source file
  uint32_t size;
  uint32_t timestamp_ms;
};

// Appends to out and does not clear it first. An empty file counts as success with nothing added,
// so callers check for emptiness themselves.
bool read_all(const std::string& path, std::vector<uint8_t>* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out->insert(out->end(), buf, buf + n);
  // fread returns 0 both at the end of the file and on an error; only ferror tells them apart, so
  // a read that breaks off is not taken for a short file.
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// Decides from the first NAL unit alone. A stream with no start code, or one that opens with
// another unit type, is reported as H.264.
bool is_hevc_stream(const std::vector<uint8_t>& data) {
  zv_nalu_finder f;
  zv_nalu_finder_init(&f, nullptr);
  zv_nalu_finder_reset(&f, data.data(), data.size());
  bool hevc = false;
  if (zv_nalu_find_next(&f, -1, 0) >= 0) {
    const zv_nalu_entry* e = zv_nalu_get(&f, 0);
    uint8_t b = e->start[e->start_code_length];
    // The HEVC type sits in bits 1 to 6 of the first header byte: 0x40 gives 32 (VPS) and 0x42
    // gives 33 (SPS). An H.264 SPS byte such as 0x67 has its low bit set, so the 0x81 mask below
    // rejects it.
    int type = (b >> 1) & 0x3F;
    // VPS, SPS, PPS, AUD or prefix SEI of HEVC; none of these bytes opens an H.264 stream.
    hevc = (b & 0x81) == 0 && (type == 32 || type == 33 || type == 34 || type == 35 || type == 39);
  }
  zv_nalu_finder_release(&f);
  return hevc;
}

// Access units: a new one starts at an access unit delimiter, at a parameter set or SEI
// after the picture has begun, or at the first slice of the next picture.
std::vector<Payload> split_access_units(const std::vector<uint8_t>& data, bool hevc, double fps) {
  std::vector<Payload> out;
  zv_nalu_finder f;
  if (hevc)
    zv_nalu_finder_init_hevc(&f);
  else
    zv_nalu_finder_init_h264(&f);
  zv_nalu_finder_reset(&f, data.data(), data.size());
  uint64_t au_start = 0;
  // au_has_vcl tells whether the open unit already holds a slice. Until it does, delimiters,
  // parameter sets and SEI gather in front of the picture they precede.
  bool au_open = false, au_has_vcl = false;
  auto close_au = [&](uint64_t end) {
    if (au_open && end > au_start) {
      // The count of units closed so far is the frame number. Computing from it each time keeps
      // rounding from adding up: at 30 fps the stamps are 0, 33, 67, 100.
      uint32_t ts = static_cast<uint32_t>(std::llround(out.size() * 1000.0 / fps));
      out.push_back({au_start, static_cast<uint32_t>(end - au_start), ts});
    }
  };
  int i;
  for (i = zv_nalu_find_next(&f, -1, 0); i >= 0; i = zv_nalu_find_next(&f, i, 0)) {
    const zv_nalu_entry* e = zv_nalu_get(&f, i);
    const uint64_t pos = static_cast<uint64_t>(e->start - data.data());
    const int type = e->header.bytes[0];
    // The slice header follows the NAL header, which is two bytes in HEVC and one in H.264.
    const int hdr = hevc ? 2 : 1;
    const uint64_t first = pos + e->start_code_length + hdr;
    bool vcl, prefix;
    if (hevc) {
      vcl = type < 32;
      prefix = type == 35 || type == 32 || type == 33 || type == 34 || type == 39 ||
               (type >= 41 && type <= 44) || (type >= 48 && type <= 55);
    } else {
      vcl = type >= 1 && type <= 5;
      prefix = type == 9 || type == 6 || type == 7 || type == 8 || (type >= 14 && type <= 18);
    }
    // first_mb_in_slice == 0 (H.264) or first_slice_segment_in_pic_flag (HEVC).
    const bool first_slice = vcl && first < data.size() && (data[first] & 0x80);
    if (!au_open) {
      au_open = true;
      au_start = pos;
    } else if (au_has_vcl && (prefix || first_slice)) {
      close_au(pos);
      au_start = pos;
      au_has_vcl = false;
    }
    if (vcl) au_has_vcl = true;
  }
  // No following unit closes the last one, so it runs to the end of the data.
  close_au(data.size());
  zv_nalu_finder_release(&f);
  return out;
}

// Hops from header to header by the length each one carries. The first bad header stops the walk
// and clears *ok, with the frames found so far still returned; fewer than 7 bytes left over end it
// without an error.
std::vector<Payload> split_adts(const std::vector<uint8_t>& data, bool* ok) {
  static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                               22050, 16000, 12000, 11025, 8000,  7350};
  std::vector<Payload> out;
  uint64_t pos = 0, samples = 0;
  *ok = true;
  while (pos + 7 <= data.size()) {
    const uint8_t* p = &data[pos];
    // The mask checks the 12 sync bits and the two layer bits, which must be zero, and ignores the
    // MPEG version and CRC-absent bits.
    if (p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) {
      std::fprintf(stderr, "make_recording: no ADTS sync word at byte %llu\n",
                   static_cast<unsigned long long>(pos));
      *ok = false;
      break;
    }
    int rate_index = (p[2] >> 2) & 0x0F;
    // The 13-bit frame length spans three bytes and counts the header too. With low bits 0 in
    // p[3], 0x2E in p[4] and 0x7F in p[5] it is 368 + 3 = 371.
    uint32_t len = ((p[3] & 0x03u) << 11) | (static_cast<uint32_t>(p[4]) << 3) | (p[5] >> 5);
    // The field stores the number of raw data blocks minus one; each block is 1024 samples.
    int blocks = (p[6] & 0x03) + 1;
    // The index limit keeps the kRates lookup in range, and the minimum length guarantees that pos
    // moves forward. A last frame cut short by the end of the file is an error too.
    if (rate_index > 12 || len < 7 || pos + len > data.size()) {
      std::fprintf(stderr, "make_recording: bad ADTS frame at byte %llu\n",
                   static_cast<unsigned long long>(pos));
      *ok = false;
      break;
    }
    // Derived from the running sample total, not from summed durations. At 44100 Hz the stamps go
    // 0, 23, 46, 69, 92, 116, where adding 23 each time would have reached only 115.
    uint32_t ts = static_cast<uint32_t>(samples * 1000 / kRates[rate_index]);
    out.push_back({pos, len, ts});
    samples += 1024u * blocks;
    pos += len;
  }
  return out;
}

// One output pair with its source bytes and write position. The name becomes the file stem, and
// both handles stay null until open_track.
struct Track {
  const char* name;
  uint16_t record_type;
  std::vector<uint8_t> data;
  std::vector<Payload> payloads;
  FILE* content = nullptr;
  media_raw_index_file* index = nullptr;
  // Bytes of content written so far, which is also the offset the next index record carries.
  uint64_t written = 0;
  size_t next = 0;
};

// Truncates an existing content file. On failure, whatever was opened stays in the track for
// close_track to release.
bool open_track(Track& t, const std::string& dir) {
  std::string content = dir + "/" + t.name + ".content";
  std::string index = dir + "/" + t.name + ".index";
  t.content = std::fopen(content.c_str(), "wb");
  if (!t.content) {
    std::fprintf(stderr, "make_recording: cannot write %s: %s\n", content.c_str(),
                 std::strerror(errno));
    return false;
  }
  int rc = media_raw_index_file_open_write(&t.index, zv_logger_default(), index.c_str());
  if (rc == 0) rc = media_raw_index_file_write_header(t.index, t.record_type);
  if (rc != 0) {
    std::fprintf(stderr, "make_recording: cannot write %s (%d)\n", index.c_str(), rc);
    return false;
  }
  return true;
}

// Content first, then its record, each pushed out at once: a follower never finds a
// record whose payload is missing.
bool write_next(Track& t) {
  const Payload& p = t.payloads[t.next++];
  if (std::fwrite(&t.data[p.offset], 1, p.size, t.content) != p.size ||
      std::fflush(t.content) != 0) {
    std::fprintf(stderr, "make_recording: %s content write failed: %s\n", t.name,
                 std::strerror(errno));
    return false;
  }
  // The offset is the position in the content file, not p.offset, which counts from the start of
  // the source and differs when bytes there were skipped.
  media_raw_block b{MEDIA_RAW_BLOCK_SIZE, p.size, t.written, p.timestamp_ms};
  int rc = media_raw_index_file_write_block(t.index, &b);
  if (rc != 0) {
    std::fprintf(stderr, "make_recording: %s index write failed (%d)\n", t.name, rc);
    return false;
  }
  t.written += p.size;
  return true;
}

void close_track(Track& t) {
  if (t.content) std::fclose(t.content);
  t.content = nullptr;
  media_raw_index_file_close(&t.index);
}

}  // namespace

int main(int argc, char** argv) {
  std::string video, audio, out, codec;
  double fps = 30, speed = 1;
  bool realtime = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Steps i past the value so the loop does not parse it as an option. It takes the next
    // argument whatever it looks like, even one starting with dashes.
    auto value = [&](std::string* v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    std::string num;
    bool ok = true;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--video") {
      ok = value(&video);
    } else if (a == "--audio") {
      ok = value(&audio);
    } else if (a == "--out") {
      ok = value(&out);
    } else if (a == "--codec") {
      ok = value(&codec) && (codec == "h264" || codec == "hevc");
    } else if (a == "--fps") {
      // atof gives 0 for text that is not a number, so the test for a positive value rejects that
      // as well, and the rate is never a zero divisor.
      ok = value(&num) && (fps = std::atof(num.c_str())) > 0;
    } else if (a == "--speed") {
      ok = value(&num) && (speed = std::atof(num.c_str())) > 0;
    } else if (a == "--realtime") {
      realtime = true;
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "make_recording: bad argument '%s'\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  if (out.empty() || (video.empty() && audio.empty())) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // Inputs are loaded and split completely before any output is opened, so unusable input leaves
  // an existing recording untouched.
  std::vector<Track> tracks;
  if (!video.empty()) {
    Track t{"video", MEDIA_RAW_RECORD_VIDEO};
    if (!read_all(video, &t.data) || t.data.empty()) {
      std::fprintf(stderr, "make_recording: cannot read %s\n", video.c_str());
      return 1;
    }
    bool hevc = codec.empty() ? is_hevc_stream(t.data) : codec == "hevc";
    t.payloads = split_access_units(t.data, hevc, fps);
    if (t.payloads.empty()) {
      std::fprintf(stderr, "make_recording: no access unit in %s\n", video.c_str());
      return 1;
    }
    tracks.push_back(std::move(t));
  }
  if (!audio.empty()) {
    Track t{"audio", MEDIA_RAW_RECORD_AUDIO};
    bool ok = read_all(audio, &t.data);
    if (ok) t.payloads = split_adts(t.data, &ok);
    if (!ok || t.payloads.empty()) {
      std::fprintf(stderr, "make_recording: cannot read ADTS frames from %s\n", audio.c_str());
      return 1;
    }
    tracks.push_back(std::move(t));
  }

  std::error_code ec;
  // The error code is not tested here: if the folder is missing afterwards, the fopen in
  // open_track fails and reports it.
  std::filesystem::create_directories(out, ec);
  bool ok = true;
  // The short circuit stops opening at the first failure; the write loop is then skipped and the
  // tracks are still closed below.
  for (auto& t : tracks) ok = ok && open_track(t, out);

  // Payloads of both tracks in timestamp order, video first on a tie.
  const auto start = std::chrono::steady_clock::now();
  while (ok) {
    Track* t = nullptr;
    for (auto& c : tracks)
      if (c.next < c.payloads.size() &&
          (!t || c.payloads[c.next].timestamp_ms < t->payloads[t->next].timestamp_ms))
        t = &c;
    if (!t) break;
    if (realtime) {
      // Due times count from the common start, so a late write does not delay the ones after it,
      // and an overdue one goes out at once. At speed 2, a stamp of 1000 ms falls due after 500
      // ms.
      auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double, std::milli>(
                                 t->payloads[t->next].timestamp_ms / speed));
      std::this_thread::sleep_until(due);
    }
    ok = write_next(*t);
  }
  // Closing happens on failure as well; the totals are printed only when every write succeeded.
  for (auto& t : tracks) {
    if (ok) std::printf("%s: %zu payloads, %llu bytes\n", t.name, t.payloads.size(),
                        static_cast<unsigned long long>(t.written));
    close_track(t);
  }
  return ok ? 0 : 1;
}
