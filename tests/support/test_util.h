// Shared test helpers: temporary folders, running tools, streams made once with the
// ffmpeg tool, and what ffprobe says of a file.
#ifndef CARVO_TEST_UTIL_H
#define CARVO_TEST_UTIL_H

#include <map>
#include <string>
#include <vector>

namespace carvo_test {

// A fresh folder under the build's test-tmp, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct CmdResult {
  int status = -1;     // exit code, or -1 when the command could not run
  std::string output;  // standard output and standard error together
};
CmdResult run_cmd(const std::string& cmd);
std::string shell_quote(const std::string& s);

// A stream made once per build with `ffmpeg -y <args> OUT` and cached under
// test-tmp/fixtures/<name>; safe when several test processes ask at once.
std::string fixture(const std::string& name, const std::string& ffmpeg_args);

// Common fixtures (2 s unless said): H.264 Annex B 320x240 at 30 fps with a 30-frame GOP,
// HEVC Annex B, ADTS AAC 48 kHz stereo, an MP4 with B-frames (avc1), an HEVC MP4 (hvc1).
std::string h264_annexb();
std::string hevc_annexb();
std::string aac_adts();
std::string mp4_h264_bframes_aac();
std::string mp4_hevc();

using Props = std::map<std::string, std::string>;
// ffprobe -show_streams: one map per stream (keys as ffprobe names them, e.g. codec_name,
// time_base, nb_frames, nb_read_packets when counted).
std::vector<Props> probe_streams(const std::string& path, bool count_packets = true);
Props probe_format(const std::string& path);
// Per packet of one stream ("v:0", "a:0"): pts, dts, flags as ffprobe prints them.
std::vector<Props> probe_packets(const std::string& path, const std::string& stream);
// Output of `ffmpeg -v error -i path -f null -`; empty when the file decodes cleanly.
std::string decode_errors(const std::string& path);
// True when the moov box comes before mdat (faststart).
bool is_faststart(const std::string& path);

// Compiles a C99 host program (source text) against the public header and libcarvo.so of
// this build, with the build's sanitizer runtime; the executable lands in dir. Returns
// the compiler's result; on success exe holds the program's path.
CmdResult build_c_host(const std::string& source, const std::string& dir, std::string* exe);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
bool file_exists(const std::string& path);

}  // namespace carvo_test

#endif
