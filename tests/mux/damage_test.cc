// Damaged recordings never end as a success with a damaged file: each damage gives its
// failure code and its own log line, the existing output stays (or, near the end of a long
// recording, what was read before is finished under the near-end rule).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "modules/libcarvo/libcarvo.h"
#include "support/raw_recording.h"
#include "support/test_input.h"
#include "support/test_util.h"

namespace {

using namespace carvo_test;

const char kOld[] = "the output of an earlier run";

struct Pair {
  std::string content, index;
};

// A complete raw pair over a fixture, its index made by `edit` from the true one.
Pair make_pair(const TempDir& dir, const std::string& name, const std::string& src, uint16_t type,
               double ms, const std::function<void(std::string&)>& edit = nullptr) {
  Pair p{dir.file(name + ".content"), dir.file(name + ".index")};
  write_file(p.content, read_file(src));
  std::string index = raw_index_for(packet_spans(src), type, ms);
  if (edit) edit(index);
  write_file(p.index, index);
  return p;
}

// Little-endian 16- and 32-bit fields of record k of an index.
void set_u16(std::string& index, size_t k, size_t field, uint16_t v) {
  const size_t at = 18 + k * 18 + field;
  index[at] = static_cast<char>(v & 0xff);
  index[at + 1] = static_cast<char>(v >> 8);
}
void set_u32(std::string& index, size_t k, size_t field, uint32_t v) {
  for (int i = 0; i < 4; ++i) index[18 + k * 18 + field + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
size_t records(const std::string& index) { return (index.size() - 18) / 18; }

struct Outcome {
  int ret = 0;
  std::vector<std::string> lines;
};

Outcome run_pairs(const std::string& out, const std::vector<std::pair<Pair, bool>>& pairs,
                  std::vector<carvo_input*> extra = {}) {
  std::vector<carvo_input*> inputs;
  for (const auto& [p, growing] : pairs) {
    carvo_input* in = nullptr;
    EXPECT_EQ(carvo_file_input_open(&in, p.content.c_str(), p.index.c_str(), growing ? 0 : 1), 0);
    if (in) inputs.push_back(in);
  }
  for (carvo_input* in : extra) inputs.push_back(in);
  LogCapture logs;
  Outcome o;
  o.ret = run_session(out, inputs).ret;
  o.lines = logs.lines();
  return o;
}

bool has_line(const Outcome& o, const std::string& text) {
  for (const auto& l : o.lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

struct DamageCase {
  const char* name;
  const char* damage;  // see the switch in the test
  int want;
  const char* line;
};

class Damage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(Damage, NeverASuccessWithADamagedFile) {
  const DamageCase& c = GetParam();
  TempDir dir;
  const std::string out = dir.file("out.mp4");
  write_file(out, kOld);
  const std::string damage = c.damage;
  auto video_edit = [&](std::string& index) {
    const size_t mid = records(index) / 2;
    if (damage == "oversized block") set_u16(index, mid, 0, 65535);
    if (damage == "data past the content") set_u32(index, mid, 2, 50u << 20);
    if (damage == "header-only index") index.resize(18);
  };
  Pair v = make_pair(dir, "video", h264_annexb(), 2, 1000.0 / 30, video_edit);
  Pair a = make_pair(dir, "audio", aac_adts(), 1, 1024.0 / 48);
  Outcome o;
  if (damage == "audio input without packets") {
    TestInputScript none = script_from_file(aac_adts(), 1);
    none.packets.clear();
    o = run_pairs(out, {{v, false}}, {make_test_input(std::move(none))});
  } else {
    o = run_pairs(out, {{v, false}, {a, false}});
  }
  EXPECT_EQ(o.ret, c.want);
  EXPECT_TRUE(has_line(o, c.line)) << c.line;
  EXPECT_EQ(read_file(out), kOld);
  EXPECT_FALSE(file_exists(out + ".tmp"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Damage,
    ::testing::Values(
        DamageCase{"OversizedBlock", "oversized block", -12, "damaged record"},
        DamageCase{"DataPastTheContent", "data past the content", -12, "passes the content size"},
        DamageCase{"HeaderOnlyIndexWithContent", "header-only index", -12,
                   "index holds no record while its content holds"},
        DamageCase{"InputWithoutPackets", "audio input without packets", -2, "audio input gave no packet"}),
    [](const ::testing::TestParamInfo<DamageCase>& i) { return std::string(i.param.name); });

// Damage in the last record of a long recording: what was read before is finished (the
// near-end rule), with its own stop code.
TEST(Damage, LastRecordOfALongRecordingFinishesNearTheEnd) {
  TempDir dir;
  const std::string out = dir.file("out.mp4");
  write_file(out, kOld);
  Pair v = make_pair(dir, "video", h264_annexb_12s(), 2, 1000.0 / 30,
                     [](std::string& index) { set_u16(index, records(index) - 1, 0, 65535); });
  Pair a = make_pair(dir, "audio", aac_adts_12s(), 1, 1024.0 / 48);
  Outcome o = run_pairs(out, {{v, false}, {a, false}});
  EXPECT_EQ(o.ret, -21);
  EXPECT_TRUE(has_line(o, "damaged record"));
  EXPECT_EQ(probe_streams(out).size(), 2u);
  EXPECT_EQ(decode_errors(out), "");
}

// A recorder that truncates its files and starts over under a running session.
TEST(Damage, GrowingFilesThatShrinkFailTheRun) {
  TempDir dir;
  const std::string out = dir.file("out.mp4");
  write_file(out, kOld);
  Pair v = make_pair(dir, "video", h264_annexb(), 2, 1000.0 / 30);
  Pair a = make_pair(dir, "audio", aac_adts(), 1, 1024.0 / 48);
  std::vector<carvo_input*> inputs;
  for (const Pair& p : {v, a}) {
    carvo_input* in = nullptr;
    ASSERT_EQ(carvo_file_input_open(&in, p.content.c_str(), p.index.c_str(), 0), 0);
    inputs.push_back(in);
  }
  carvo_session* s = nullptr;
  ASSERT_EQ(carvo_open(&s, out.c_str(), 1), 0);
  for (carvo_input*& in : inputs) {
    carvo_add_input(s, in);
    carvo_input_close(&in);
  }
  EventLog events;
  LogCapture logs;
  ASSERT_EQ(carvo_start(s, EventLog::cb, &events), 0);
  // Once everything there is has been read, the recorder starts over.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (const Pair& p : {v, a}) {
    const std::string index = read_file(p.index);
    ASSERT_EQ(truncate(p.content.c_str(), 0), 0);
    ASSERT_EQ(truncate(p.index.c_str(), 0), 0);
    write_file(p.index, index.substr(0, 36));
  }
  for (int i = 0; i < 200 && !events.has_stop(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(events.has_stop()) << "the run went on over the shrunk files";
  carvo_close(&s);
  const auto ev = events.events();
  EXPECT_EQ(ev.back(), Event(4, -2));
  EXPECT_TRUE(logs.contains("shrank from"));
  EXPECT_EQ(read_file(out), kOld);
  EXPECT_FALSE(file_exists(out + ".tmp"));
}

}  // namespace
