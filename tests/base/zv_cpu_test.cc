#include "base/zv_cpu.h"

#include <sched.h>
#include <time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/zv_time.h"

namespace {

// The first processor's "key : value" from /proc/cpuinfo.
std::string cpuinfo(const std::string& key) {
  std::ifstream f("/proc/cpuinfo");
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty()) break;
    if (line.compare(0, key.size(), key) != 0) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t v = line.find_first_not_of(" \t", colon + 1);
    return v == std::string::npos ? "" : line.substr(v);
  }
  return "";
}

std::set<std::string> cpu_flags() {
  std::istringstream in(cpuinfo("flags"));
  std::set<std::string> s;
  std::string w;
  while (in >> w) s.insert(w);
  return s;
}

// Keeps n threads busy for the given wall time.
void spin(int n, std::chrono::milliseconds wall) {
  std::vector<std::thread> ts;
  const auto end = std::chrono::steady_clock::now() + wall;
  for (int i = 0; i < n; i++) {
    ts.emplace_back([end] {
      volatile uint64_t x = 0;
      while (std::chrono::steady_clock::now() < end) x = x + 1;
    });
  }
  for (auto& t : ts) t.join();
}

// Each of n threads runs until it has had cpu_ms of processor time (or 10 s have passed).
void burn(int n, int cpu_ms) {
  std::vector<std::thread> ts;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int i = 0; i < n; i++) {
    ts.emplace_back([cpu_ms, limit] {
      volatile uint64_t x = 0;
      for (;;) {
        for (int k = 0; k < 100000; k++) x = x + 1;
        struct timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        if (t.tv_sec * 1000 + t.tv_nsec / 1000000 >= cpu_ms) break;
        if (std::chrono::steady_clock::now() > limit) break;
      }
    });
  }
  for (auto& t : ts) t.join();
}

}  // namespace

// Must stay the first test of this program: it checks the first call of the process.
TEST(CpuUsage, FirstCallSamplesThenRefreshesAtMostOncePerSecond) {
  uint32_t proc = 99, sys = 99;
  ASSERT_EQ(zv_cpu_usage(&proc, &sys), 0);
  EXPECT_EQ(proc, 0u);
  EXPECT_EQ(sys, 0u);

  // Two processors fully busy for a little over a second.
  const uint64_t t0 = zv_time_ms();
  burn(2, 1200);
  const uint64_t wall = zv_time_ms() - t0;
  ASSERT_EQ(zv_cpu_usage(&proc, &sys), 0);
  const uint32_t n = zv_cpu_count();
  const double ideal = n <= 2 ? 10000.0 : 20000.0 / n;
  EXPECT_LE(proc, ideal * 1.25) << "cpus " << n;
  if (wall < 1500) {  // the threads were not starved by other work meanwhile
    EXPECT_GE(proc, ideal * 0.6) << "cpus " << n;
  }
  EXPECT_GT(sys, 0u);
  EXPECT_LE(sys, 10000u);
  EXPECT_EQ(zv_cpu_usage_app(1), proc);
  EXPECT_EQ(zv_cpu_usage_system(1), sys);

  // Half a second later the refresh's values come back unchanged, even under load.
  spin(1, std::chrono::milliseconds(500));
  uint32_t proc2 = 1, sys2 = 1;
  ASSERT_EQ(zv_cpu_usage(&proc2, &sys2), 0);
  EXPECT_EQ(proc2, proc);
  EXPECT_EQ(sys2, sys);

  // Outputs may be left out.
  EXPECT_EQ(zv_cpu_usage(nullptr, nullptr), 0);
  EXPECT_EQ(zv_cpu_usage(&proc2, nullptr), 0);
  EXPECT_EQ(proc2, proc);
}

TEST(CpuUsage, DirectSamplesStayInRange) {
  zv_cpu_usage_app(0);
  zv_cpu_usage_system(0);
  spin(1, std::chrono::milliseconds(100));
  EXPECT_LE(zv_cpu_usage_app(0), 10000u);
  EXPECT_LE(zv_cpu_usage_system(0), 10000u);
}

TEST(CpuId, VendorAndLeaves) {
#if defined(__x86_64__) || defined(__i386__)
  uint32_t r[4];
  ASSERT_TRUE(zv_cpuid(r, 0));
  const uint32_t max_basic = r[0];
  EXPECT_TRUE(zv_cpuid_supports(0));
  EXPECT_TRUE(zv_cpuid_supports(max_basic));
  EXPECT_FALSE(zv_cpuid_supports(max_basic + 1));
  ASSERT_TRUE(zv_cpuid(r, 0x80000000u));
  const uint32_t max_ext = r[0];
  EXPECT_TRUE(zv_cpuid_supports(0x80000000u));
  EXPECT_TRUE(zv_cpuid_supports(max_ext));
  // An extended leaf is judged against the extended range, not the basic one.
  EXPECT_FALSE(zv_cpuid_supports(max_ext + 1));
  EXPECT_TRUE(zv_cpuidex(r, 4, 0));
  // Nowhere to put the registers: refused, not a crash.
  EXPECT_FALSE(zv_cpuid(nullptr, 0));
  EXPECT_FALSE(zv_cpuidex(nullptr, 4, 0));

  const std::string vendor = cpuinfo("vendor_id");
  const uint32_t want = vendor == "GenuineIntel"   ? 1
                        : vendor == "AuthenticAMD" ? 0
                        : vendor == "CentaurHauls" ? 6
                                                   : 9;
  EXPECT_EQ(zv_cpu_vendor(), want) << vendor;
  EXPECT_EQ(zv_cpu_arch(), sizeof(void*) == 8 ? 4u : 3u);
#else
  GTEST_SKIP() << "x86 only";
#endif
}

TEST(CpuId, FeaturesMatchWhatTheKernelReports) {
#if defined(__x86_64__) || defined(__i386__)
  const std::set<std::string> flags = cpu_flags();
  ASSERT_FALSE(flags.empty());
  struct Case {
    uint32_t bit;
    const char* flag;
  } cases[] = {
      {ZV_CPU_MMX, "mmx"},       {ZV_CPU_SSE, "sse"},         {ZV_CPU_SSE2, "sse2"},
      {ZV_CPU_SSE3, "pni"},      {ZV_CPU_SSSE3, "ssse3"},     {ZV_CPU_SSE41, "sse4_1"},
      {ZV_CPU_SSE42, "sse4_2"},  {ZV_CPU_HTT, "ht"},          {ZV_CPU_AVX, "avx"},
      {ZV_CPU_AVX2, "avx2"},     {ZV_CPU_AVX512F, "avx512f"}, {ZV_CPU_AVX512PF, "avx512pf"},
      {ZV_CPU_AVX512ER, "avx512er"}, {ZV_CPU_AVX512CD, "avx512cd"},
  };
  const uint32_t f = zv_cpu_features();
  for (const Case& c : cases) {
    EXPECT_EQ((f & c.bit) != 0, flags.count(c.flag) == 1) << c.flag;
  }
  // The AMD-only bits stay clear on other vendors.
  if (zv_cpu_vendor() != 0) {
    EXPECT_EQ(f & 0x3F00u, 0u);
  }
  if (zv_cpu_vendor() == 0) {
    EXPECT_EQ((f & ZV_CPU_EXT_EDX22) != 0, flags.count("mmxext") == 1);
    EXPECT_EQ((f & ZV_CPU_EXT_ECX22) != 0, flags.count("topoext") == 1);
  }
#else
  GTEST_SKIP() << "x86 only";
#endif
}

TEST(CpuId, CacheSizesAreKnownOrSaidToBeUnknown) {
  int32_t l2 = 0, last = 0;
  EXPECT_EQ(zv_cpu_cache_info(nullptr, nullptr), -104);
  ASSERT_EQ(zv_cpu_cache_info(&l2, &last), 0);
  EXPECT_EQ(last, zv_cpu_cache_size());
  // Never a size of 0 KiB: either a real size or -1.
  EXPECT_TRUE(last == -1 || last > 0) << last;
  EXPECT_TRUE(l2 == -1 || l2 > 0) << l2;
  ASSERT_EQ(zv_cpu_cache_info(&l2, nullptr), 0);
  ASSERT_EQ(zv_cpu_cache_info(nullptr, &last), 0);

  // Where the kernel describes the L2 cache, the sizes agree.
  std::ifstream level("/sys/devices/system/cpu/cpu0/cache/index2/level");
  std::ifstream size("/sys/devices/system/cpu/cpu0/cache/index2/size");
  int lv = 0;
  std::string sz;
  if (level >> lv && size >> sz && lv == 2 && l2 > 0) {
    EXPECT_EQ(std::to_string(l2) + "K", sz);
  }
}

TEST(CpuId, NameClockAndCounts) {
  const std::string model = cpuinfo("model name");
  uint16_t buf[256];
  const uint32_t n = get_cpu_name_by_reg(buf, 256);
  if (model.empty()) {
    EXPECT_EQ(n, 0u);
  } else {
    ASSERT_EQ(n, model.size());  // ASCII names: one unit per byte
    EXPECT_EQ(buf[n], 0);
    for (uint32_t i = 0; i < n; i++) EXPECT_EQ(buf[i], (uint16_t)(unsigned char)model[i]) << i;
    // A short buffer gets the start, no terminator, and the full length back.
    uint16_t small[4] = {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA};
    EXPECT_EQ(get_cpu_name_by_reg(small, 3), n);
    EXPECT_EQ(small[0], (uint16_t)(unsigned char)model[0]);
    EXPECT_EQ(small[3], 0xAAAA);
    EXPECT_EQ(get_cpu_name_by_reg(nullptr, 0), n);
  }

  const uint32_t mhz = zv_cpu_mhz();
  EXPECT_GE(mhz, 1u);
  EXPECT_LE(mhz, 4999u);
  const std::string reported = cpuinfo("cpu MHz");
  if (!reported.empty()) {
    EXPECT_NEAR((double)zv_cpu_mhz_reg(), std::stod(reported), 1.0);
  }

  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(zv_cpu_count(), (uint32_t)CPU_COUNT(&set));
  EXPECT_GE(zv_cpu_core_count(), 1u);
  EXPECT_STREQ(zv_os_family_name(), "Linux");
}

TEST(CpuId, BusyWaitWaitsAtLeastTheTime) {
  const auto t0 = std::chrono::steady_clock::now();
  zv_busy_wait_ms(20);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
}
