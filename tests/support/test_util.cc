/*
 * Runs ffmpeg, ffprobe and the C compiler for the tests and turns what they print into strings and
 * maps. Commands go through run_cmd, with file paths passed through shell_quote first. Streams
 * made by fixture stay under CARVO_TEST_TMP, where later calls and other processes find them
 * again, and a file lock keeps two makers apart. A tool that fails is reported by value, as a
 * status, an empty list or a path with no file behind it, so the calling test has to check.
 */
#include "support/test_util.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace carvo_test {
namespace {

// Tells folders of one process apart; the process id in the name does the same between processes.
std::atomic<int> g_seq{0};

// Collects the key=value lines between [TAG] and [/TAG], one map per section in the order printed.
// Lines outside a section are ignored, which also drops warnings that run_cmd mixed into the
// output.
std::vector<Props> parse_sections(const std::string& text, const std::string& tag) {
  std::vector<Props> out;
  std::istringstream in(text);
  std::string line;
  Props* cur = nullptr;
  while (std::getline(in, line)) {
    if (line == "[" + tag + "]") {
      out.emplace_back();
      // This pointer into out stays good only until the next emplace_back, which is followed at
      // once by a new assignment.
      cur = &out.back();
    } else if (line == "[/" + tag + "]") {
      cur = nullptr;
    } else if (cur) {
      // Splits at the first '=' so a value may contain more of them: "TAG:x=a=b" gives key "TAG:x"
      // and value "a=b".
      auto eq = line.find('=');
      if (eq != std::string::npos) (*cur)[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return out;
}

}  // namespace

TempDir::TempDir() {
  fs::create_directories(CARVO_TEST_TMP);
  path_ = std::string(CARVO_TEST_TMP) + "/t" + std::to_string(getpid()) + "_" + std::to_string(g_seq++);
  // Process ids are reused, so an earlier run that was killed may have left a folder of this name.
  fs::remove_all(path_);
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code form does not throw on a failed removal; an exception leaving a destructor
  // would end the program.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Inside single quotes the shell takes all but the quote itself literally, so a quote closes the
// string, adds an escaped one and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string r = "'";
  for (char c : s) {
    if (c == '\'') r += "'\\''";
    else r += c;
  }
  return r + "'";
}

CmdResult run_cmd(const std::string& cmd) {
  CmdResult r;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  // Only a normal exit has an exit code; a shell ended by a signal gives -1.
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string fixture(const std::string& name, const std::string& ffmpeg_args) {
  std::string dir = std::string(CARVO_TEST_TMP) + "/fixtures";
  fs::create_directories(dir);
  std::string out = dir + "/" + name;
  // One maker at a time across test processes; the others wait and then reuse the file.
  int lock = open((dir + "/.lock").c_str(), O_CREAT | O_RDWR, 0644);
  if (lock >= 0) flock(lock, LOCK_EX);
  // Checked after the lock is taken, so a process that waited sees the file the previous holder
  // finished.
  if (!file_exists(out)) {
    std::string tmp = out + ".part";
    std::string ext = fs::path(name).extension().string();
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + ffmpeg_args;
    // Keep the container obvious to ffmpeg, since the part file has no extension of its own.
    std::string fmt;
    if (ext == ".h264") fmt = "h264";
    else if (ext == ".hevc" || ext == ".h265") fmt = "hevc";
    else if (ext == ".aac") fmt = "adts";
    else if (ext == ".mp4") fmt = "mp4";
    else if (ext == ".mkv") fmt = "matroska";
    else if (ext == ".m4a") fmt = "ipod";
    if (!fmt.empty()) cmd += " -f " + fmt;
    cmd += " " + shell_quote(tmp);
    CmdResult r = run_cmd(cmd);
    // The final name appears only after a successful run, so a half-written stream is never
    // reused. After a failure the path is still returned, and the next call tries again.
    if (r.status == 0) rename(tmp.c_str(), out.c_str());
    else fprintf(stderr, "fixture %s failed: %s\n", name.c_str(), r.output.c_str());
  }
  if (lock >= 0) {
    flock(lock, LOCK_UN);
    close(lock);
  }
  return out;
}

std::string h264_annexb() {
  return fixture("v320x240_30.h264",
                 "-f lavfi -i testsrc2=size=320x240:rate=30 -t 2 -c:v libx264 -preset ultrafast "
                 "-g 30 -bf 0 -pix_fmt yuv420p -bsf:v h264_mp4toannexb");
}
std::string hevc_annexb() {
  return fixture("v320x240_30.hevc",
                 "-f lavfi -i testsrc2=size=320x240:rate=30 -t 2 -c:v libx265 -preset ultrafast "
                 "-x265-params keyint=30:bframes=0:log-level=error -pix_fmt yuv420p");
}
std::string aac_adts() {
  return fixture("a48k_stereo.aac",
                 "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -ac 2 -c:a aac -b:a 96k");
}
std::string mp4_h264_bframes_aac() {
  return fixture("bframes_aac.mp4",
                 "-f lavfi -i testsrc2=size=320x240:rate=30 -f lavfi -i sine=sample_rate=48000 -t 2 "
                 "-c:v libx264 -preset ultrafast -bf 2 -g 30 -pix_fmt yuv420p -c:a aac -shortest");
}
std::string mp4_hevc() {
  return fixture("hevc.mp4",
                 "-f lavfi -i testsrc2=size=320x240:rate=30 -t 2 -c:v libx265 -preset ultrafast "
                 "-x265-params keyint=30:log-level=error -tag:v hvc1 -pix_fmt yuv420p");
}

std::vector<Props> probe_streams(const std::string& path, bool count_packets) {
  std::string cmd = "ffprobe -v error " + std::string(count_packets ? "-count_packets " : "") +
                    "-show_streams " + shell_quote(path);
  return parse_sections(run_cmd(cmd).output, "STREAM");
}

Props probe_format(const std::string& path) {
  auto v = parse_sections(run_cmd("ffprobe -v error -show_format " + shell_quote(path)).output, "FORMAT");
  return v.empty() ? Props{} : v[0];
}

std::vector<Props> probe_packets(const std::string& path, const std::string& stream) {
  std::string cmd = "ffprobe -v error -select_streams " + stream +
                    " -show_entries packet=pts,dts,duration,flags,size -show_packets " + shell_quote(path);
  return parse_sections(run_cmd(cmd).output, "PACKET");
}

std::string decode_errors(const std::string& path) {
  // A failure that prints nothing still gives text, because callers read an empty string as
  // success.
  CmdResult r = run_cmd("ffmpeg -nostdin -v error -i " + shell_quote(path) + " -f null -");
  if (r.status != 0 && r.output.empty()) return "ffmpeg exited with " + std::to_string(r.status);
  return r.output;
}

bool is_faststart(const std::string& path) {
  std::string data = read_file(path);
  size_t moov = data.find("moov"), mdat = data.find("mdat");
  return moov != std::string::npos && mdat != std::string::npos && moov < mdat;
}

CmdResult build_c_host(const std::string& source, const std::string& dir, std::string* exe) {
  const std::string lib = std::string(CARVO_BINARY_DIR) + "/libcarvo.so";
  // On this early return exe is left untouched.
  if (!file_exists(lib)) return CmdResult{-1, "the shared library is not built: " + lib};
  write_file(dir + "/host.c", source);
  std::string flags = "-std=c99 -Wall -Wextra -Werror";
#if defined(__SANITIZE_ADDRESS__)
  flags += " -fsanitize=address,undefined";
#endif
#if defined(__SANITIZE_THREAD__)
  flags += " -fsanitize=thread";
#endif
  *exe = dir + "/host";
  // The rpath lets the program find libcarvo.so at run time without an environment setting.
  return run_cmd("cc " + flags + " -I" + shell_quote(std::string(CARVO_SOURCE_DIR) + "/modules/libcarvo") +
                 " " + shell_quote(dir + "/host.c") + " -o " + shell_quote(*exe) + " " + shell_quote(lib) +
                 " -Wl,-rpath," + shell_quote(CARVO_BINARY_DIR));
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace carvo_test
