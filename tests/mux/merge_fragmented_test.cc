// Merges where one of the two files is a fragmented MP4, whose first audio packet comes
// without a duration.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "modules/libcarvo/libcarvo.h"
#include "support/test_util.h"

using namespace carvo_test;

namespace {

// One encoder set-up for both, so the halves decode with the same parameter sets.
const char kRecording[] =
    "-f lavfi -i testsrc2=size=320x240:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 "
    "-c:v libx264 -preset ultrafast -bf 2 -g 30 -pix_fmt yuv420p -c:a aac -ac 2 -shortest ";

std::string plain() { return fixture("merge_plain.mp4", kRecording); }
std::string fragmented() {
  return fixture("merge_fragmented.mp4", std::string(kRecording) + "-movflags frag_keyframe+empty_moov");
}

int64_t num(const Props& p, const std::string& key) { return std::stoll(p.at(key)); }

double seconds(const std::string& path, const std::string& stream) {
  CmdResult r = run_cmd("ffprobe -v error -select_streams " + stream +
                        " -show_entries stream=duration -of csv=p=0 " + shell_quote(path));
  return r.status == 0 ? std::stod(r.output) : -1;
}

int64_t packets(const std::string& path, const std::string& stream) {
  return static_cast<int64_t>(probe_packets(path, stream).size());
}

struct FragCase {
  const char* name;
  std::string (*first)();
  std::string (*second)();
};
void PrintTo(const FragCase& c, std::ostream* os) { *os << c.name; }

class MergeFragmented : public ::testing::TestWithParam<FragCase> {};

// Each track's length is the sum of the two within a frame, and decode times strictly
// increase across the join on both tracks.
TEST_P(MergeFragmented, DurationsAddUpAndDecodeTimesIncrease) {
  const std::string a = GetParam().first(), b = GetParam().second();
  ASSERT_TRUE(file_exists(a) && file_exists(b));
  TempDir dir;
  const std::string out = dir.file("merged.mp4");
  ASSERT_EQ(carvo_merge(a.c_str(), b.c_str(), out.c_str()), 0);

  const struct {
    const char* stream;
    double frame;  // seconds
  } tracks[] = {{"v:0", 1.0 / 30}, {"a:0", 1024.0 / 48000}};
  for (const auto& t : tracks) {
    SCOPED_TRACE(t.stream);
    const double want = seconds(a, t.stream) + seconds(b, t.stream);
    EXPECT_LE(std::fabs(seconds(out, t.stream) - want), t.frame + 1e-6) << "want " << want;
    const auto pk = probe_packets(out, t.stream);
    for (size_t i = 1; i < pk.size(); i++) ASSERT_GT(num(pk[i], "dts"), num(pk[i - 1], "dts")) << i;
  }
  EXPECT_EQ(packets(out, "v:0"), packets(a, "v:0") + packets(b, "v:0"));
  EXPECT_EQ(decode_errors(out), "");
}

INSTANTIATE_TEST_SUITE_P(Merge, MergeFragmented,
                         ::testing::Values(FragCase{"FragmentedSecond", plain, fragmented},
                                           FragCase{"FragmentedFirst", fragmented, plain},
                                           FragCase{"BothFragmented", fragmented, fragmented}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
