/*
 * Answers questions about processor time, counts and features from Linux clocks, /proc, /sys and
 * x86 instructions. Times share one unit of 100 ns, so process, wall and system figures can be
 * compared directly. Each call reads its source afresh, except the machine name, which is kept
 * after the first call. Calls that need x86 give zeros elsewhere.
 */
#include "platform/cpu/zv_cpu_platform.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#define ZV_PCPU_X86 1
#endif

namespace {

// 1 s and 500 ns give 10,000,005; a remainder below 100 ns is dropped.
uint64_t ts_100ns(const struct timespec& ts) {
  return (uint64_t)ts.tv_sec * 10000000ull + (uint64_t)ts.tv_nsec / 100;
}

// The value of "key : value" in the first processor's block of /proc/cpuinfo.
int cpuinfo_field(const char* key, std::string* out) {
  FILE* f = fopen("/proc/cpuinfo", "re");
  if (!f) return -1;
  char line[1024];
  int rc = -2;
  const size_t kl = strlen(key);
  while (fgets(line, sizeof line, f)) {
    if (line[0] == '\n') break;  // end of the first processor's block
    // Matches by prefix, so a key that also begins a longer key takes whichever line comes first.
    if (strncmp(line, key, kl) != 0) continue;
    const char* colon = strchr(line + kl, ':');
    if (!colon) continue;
    const char* v = colon + 1;
    while (*v == ' ' || *v == '\t') v++;
    std::string s = v;
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    *out = s;
    rc = 0;
    break;
  }
  fclose(f);
  return rc;
}

bool read_u32(const std::string& path, uint32_t* v) {
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return false;
  unsigned x = 0;
  bool ok = fscanf(f, "%u", &x) == 1;
  fclose(f);
  *v = x;
  return ok;
}

}  // namespace

extern "C" {

int zv_pcpu_process_time(uint64_t* t) {
  struct timespec ts;
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return -1;
  *t = ts_100ns(ts);
  return 0;
}

// Monotonic, so clock changes do not disturb it, but its start is arbitrary and only differences
// mean something.
uint64_t zv_pcpu_wall_time(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts_100ns(ts);
}

int zv_pcpu_system_times(uint64_t* idle, uint64_t* kernel, uint64_t* user) {
  FILE* f = fopen("/proc/stat", "re");
  if (!f) return -1;
  // Zeroed because older kernels print fewer columns; the first four are required and the others
  // then count as 0.
  unsigned long long v[8] = {0};
  int n = fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
                 &v[4], &v[5], &v[6], &v[7]);
  fclose(f);
  if (n < 4) return -1;
  // user nice system idle iowait irq softirq steal, in clock ticks.
  const long hz = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
  // At 100 ticks per second one tick is 100,000 units.
  const uint64_t scale = 10000000ull / (uint64_t)hz;
  // Idle time, with iowait, is also part of kernel below. So kernel + user is the total, and the
  // busy share is (kernel + user - idle) / (kernel + user).
  const uint64_t idle_t = v[3] + v[4];
  *idle = idle_t * scale;
  *user = (v[0] + v[1]) * scale;
  *kernel = (v[2] + v[5] + v[6] + v[7] + idle_t) * scale;
  return 0;
}

uint32_t zv_pcpu_count(void) {
  cpu_set_t set;
  // Counts the CPUs this thread may run on: pinned to 2 of 8, it gives 2.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return (uint32_t)n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? (uint32_t)n : 1;
}

uint32_t zv_pcpu_core_count(void) {
  // Threads of one core share the pair, and core ids may repeat between packages, so both are
  // needed. 4 cores with 2 threads each give 8 CPUs but 4 pairs.
  std::set<std::pair<uint32_t, uint32_t>> cores;
  long max = sysconf(_SC_NPROCESSORS_CONF);
  if (max <= 0) max = 1024;
  for (long i = 0; i < max; i++) {
    std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(i) + "/topology/";
    uint32_t pkg = 0, core = 0;
    // CPUs without readable topology are skipped; if none has it, the result is 0 and the caller
    // needs a fallback.
    if (!read_u32(base + "physical_package_id", &pkg) || !read_u32(base + "core_id", &core)) {
      continue;
    }
    cores.insert({pkg, core});
  }
  return (uint32_t)cores.size();
}

int zv_pcpu_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t out[4]) {
#ifdef ZV_PCPU_X86
  unsigned a, b, c, d;
  __cpuid_count(leaf, subleaf, a, b, c, d);
  out[0] = a;
  out[1] = b;
  out[2] = c;
  out[3] = d;
  // Says that the instruction exists, not that the CPU supports this leaf.
  return 1;
#else
  out[0] = out[1] = out[2] = out[3] = 0;
  return 0;
#endif
}

uint64_t zv_pcpu_xgetbv(uint32_t index) {
#ifdef ZV_PCPU_X86
  uint32_t r[4];
  zv_pcpu_cpuid(1, 0, r);
  if (!(r[2] & (1u << 27))) return 0;  // xgetbv faults unless the OS enabled it
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
  return (uint64_t)hi << 32 | lo;
#else
  return 0;
#endif
}

uint64_t zv_pcpu_tsc(void) {
#ifdef ZV_PCPU_X86
  return __rdtsc();
#else
  return 0;
#endif
}

int zv_pcpu_model_name(char* buf, size_t cap) {
  if (!buf || cap == 0) return -2;
  std::string s;
  int rc = cpuinfo_field("model name", &s);
  if (rc != 0) return rc;
  // Leaves room for the ending zero: a cap of 8 keeps 7 characters.
  if (s.size() + 1 > cap) s.resize(cap - 1);
  memcpy(buf, s.c_str(), s.size() + 1);
  return 0;
}

uint32_t zv_pcpu_mhz(void) {
  std::string s;
  if (cpuinfo_field("cpu MHz", &s) != 0) return 0;
  double v = strtod(s.c_str(), nullptr);
  // Rounds to the nearest, 2399.6 to 2400. Text that is not a number parses as 0 and is reported
  // as unknown.
  return v > 0 && v < 1e6 ? (uint32_t)(v + 0.5) : 0;
}

const char* zv_pcpu_machine(void) {
  // Initialised once, even with several threads calling, so the returned pointer stays valid
  // between calls.
  static const std::string m = [] {
    struct utsname u;
    return uname(&u) == 0 ? std::string(u.machine) : std::string();
  }();
  return m.c_str();
}
}
