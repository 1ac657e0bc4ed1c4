/*
 * Measures processor load from the growth of time counters between two samples, and identifies the
 * processor from cpuid leaves and the platform layer. The usage calls share one state under a
 * mutex: each new sample is compared with the stored baseline and then replaces it. The
 * identification calls mostly compute their answer once, in a function-local static, so a failed
 * lookup is remembered just like a good one. Code that reads a cpuid leaf first asks whether the
 * leaf is within the reported range.
 */
#include "base/zv_cpu.h"

#include "base/zv_errors.h"

#include <string.h>

#include <mutex>

#include "base/zv_alloc.h"
#include "base/zv_log.h"
#include "base/zv_process.h"
#include "base/zv_text.h"
#include "base/zv_time.h"
#include "platform/cpu/zv_cpu_platform.h"

namespace {

// The samples are shared by every session's pacing: one lock keeps a refresh whole, so
// no caller ever pairs one thread's new sample with another's old one.
struct UsageState {
  std::mutex mu;
  // False until a baseline exists; the first sample has nothing to be compared with.
  bool have_app = false;
  uint64_t prev_proc = 0;
  uint64_t prev_wall = 0;
  uint32_t last_app = 0;
  bool have_sys = false;
  uint64_t prev_busy = 0;
  uint64_t prev_total = 0;
  uint32_t last_sys = 0;
  uint64_t last_refresh = 0;  // zv_time_ms of the last refresh, 0 before the first call
};

UsageState& usage() {
  static UsageState s;
  return s;
}

// The caller must hold s.mu. Process time is divided by wall time and by the processor count, so
// both clocks must use one unit: with 4 processors, 2000 units of process time in 1000 of wall
// time give 20000 / 4 = 5000, or 50%.
uint32_t app_locked(UsageState& s) {
  uint64_t proc = 0;
  if (zv_pcpu_process_time(&proc) != 0) return s.last_app;
  const uint64_t wall = zv_pcpu_wall_time();
  if (!s.have_app) {
    s.prev_proc = proc;
    s.prev_wall = wall;
    s.have_app = true;
    return s.last_app;
  }
  // Without progress in both counters the old baseline stays and the next call measures a longer
  // span. This also rules out an unsigned underflow and a division by zero below.
  if (proc < s.prev_proc + 1 || wall < s.prev_wall + 1) return s.last_app;
  uint64_t v = (proc - s.prev_proc) * 10000 / (wall - s.prev_wall) / zv_cpu_count();
  s.last_app = (uint32_t)(v > 10000 ? 10000 : v);
  s.prev_proc = proc;
  s.prev_wall = wall;
  return s.last_app;
}

// The caller must hold s.mu. The subtraction of idle counts on kernel time including idle time:
// growth of 700 kernel, 300 user and 600 idle gives total 1000 and busy 400, so 4000, or 40%.
uint32_t sys_locked(UsageState& s) {
  uint64_t idle = 0, kernel = 0, user = 0;
  if (zv_pcpu_system_times(&idle, &kernel, &user) != 0) return s.last_sys;
  const uint64_t total = kernel + user;
  const uint64_t busy = total - idle;
  if (!s.have_sys) {
    s.prev_busy = busy;
    s.prev_total = total;
    s.have_sys = true;
    return s.last_sys;
  }
  if (busy < s.prev_busy + 1 || total < s.prev_total + 1) return s.last_sys;
  uint64_t v = (busy - s.prev_busy) * 10000 / (total - s.prev_total);
  s.last_sys = (uint32_t)(v > 10000 ? 10000 : v);
  s.prev_busy = busy;
  s.prev_total = total;
  return s.last_sys;
}

// The first leaf of a range reports that range's highest leaf in eax; 0 stands in when cpuid is
// not available.
uint32_t highest_leaf(uint32_t base) {
  uint32_t r[4];
  return zv_pcpu_cpuid(base, 0, r) ? r[0] : 0;
}

// Sizes in KiB of the last-level cache descriptors of leaf 2.
int32_t descriptor_kib(uint8_t d) {
  switch (d) {
    case 0x22:
      return 512;
    case 0x23:
      return 1024;
    case 0x25:
      return 2048;
    case 0x29:
      return 4096;
    case 0x46:
      return 4096;
    case 0x47:
      return 8192;
    case 0x48:
      return 3072;
    case 0x49:
      return 4096;
    case 0x4A:
      return 6144;
    case 0x4B:
      return 8192;
    case 0x4C:
      return 12288;
    case 0x4D:
      return 16384;
    case 0xD0:
      return 512;
    case 0xD1:
      return 1024;
    case 0xD2:
      return 2048;
    case 0xD6:
      return 1024;
    case 0xD7:
      return 2048;
    case 0xD8:
      return 4096;
    case 0xDC:
      return 1536;
    case 0xDD:
      return 3072;
    case 0xDE:
      return 6144;
    case 0xE2:
      return 2048;
    case 0xE3:
      return 4096;
    case 0xE4:
      return 8192;
    case 0xEA:
      return 12288;
    case 0xEB:
      return 18432;
    case 0xEC:
      return 24576;
    default:
      return -1;
  }
}

int32_t compute_cache_size() {
  uint32_t r[4];
  int32_t size = -1;
  // The low byte of eax says how often leaf 2 must be run for the full list; only the single-pass
  // form is handled, and other values end the search before leaf 4 is tried.
  if (!zv_cpuid_supports(2) || !zv_cpuid(r, 2) || (r[0] & 0xFF) != 1) return -1;
  for (int reg = 0; reg < 4; reg++) {
    if (r[reg] & 0x80000000u) continue;  // this register holds no descriptors
    // Byte 0 of eax is the pass count checked above, not a descriptor, so that register starts at
    // byte 1.
    for (int byte = reg == 0 ? 1 : 0; byte < 4; byte++) {
      int32_t kib = descriptor_kib((uint8_t)(r[reg] >> (8 * byte)));
      if (kib > 0) size = kib;
    }
  }
  // Leaf 4 subleaf 3 is the third-level cache where it exists; a zero type means none.
  if (zv_cpuid_supports(4) && zv_cpuidex(r, 4, 3) && (r[0] & 0x1F) != 0) {
    // The hardware stores each of these fields as its value minus one. Fields of 15, 0, 63 and
    // 8191 give 16 * 1 * 64 * 8192 / 1024 = 8192 KiB, which replaces any size found through leaf
    // 2.
    const uint64_t ways = (r[1] >> 22) + 1;
    const uint64_t parts = ((r[1] >> 12) & 0x3FF) + 1;
    const uint64_t line = (r[1] & 0xFFF) + 1;
    const uint64_t sets = (uint64_t)r[2] + 1;
    size = (int32_t)(ways * parts * line * sets / 1024);
  }
  return size;
}

}  // namespace

extern "C" {

int zv_cpu_usage(uint32_t* process, uint32_t* system) {
  if (process) *process = 0;
  if (system) *system = 0;
  UsageState& s = usage();
  std::lock_guard<std::mutex> g(s.mu);
  uint64_t now = zv_time_ms();
  if (now == 0) now = 1;  // 0 marks "never refreshed"
  if (s.last_refresh == 0) {
    app_locked(s);
    sys_locked(s);
    s.last_refresh = now;
    return 0;
  }
  // The baselines move only after more than 1000 ms, so frequent callers share one measurement
  // instead of cutting it into tiny, noisy spans.
  if (now - s.last_refresh < 1001) {
    if (process) *process = s.last_app;
    if (system) *system = s.last_sys;
    return 0;
  }
  // A null output also skips its sample: that counter keeps its older baseline and last value,
  // although last_refresh moves on for both.
  if (process) *process = app_locked(s);
  if (system) *system = sys_locked(s);
  s.last_refresh = now;
  return 0;
}

// A fresh sample here is not held to the 1000 ms limit. It moves the baseline that zv_cpu_usage
// compares with, but leaves last_refresh alone, so the next refresh there covers a shorter span.
uint32_t zv_cpu_usage_app(int last) {
  UsageState& s = usage();
  std::lock_guard<std::mutex> g(s.mu);
  return last ? s.last_app : app_locked(s);
}

uint32_t zv_cpu_usage_system(int last) {
  UsageState& s = usage();
  std::lock_guard<std::mutex> g(s.mu);
  return last ? s.last_sys : sys_locked(s);
}

bool zv_cpuid(uint32_t out[4], uint32_t leaf) { return out && zv_pcpu_cpuid(leaf, 0, out) != 0; }

bool zv_cpuidex(uint32_t out[4], uint32_t leaf, uint32_t subleaf) {
  return out && zv_pcpu_cpuid(leaf, subleaf, out) != 0;
}

bool zv_cpuid_supports(uint32_t leaf) {
  // Each range (basic, extended) has its own highest leaf.
  const uint32_t base = leaf & 0x80000000u;
  const uint32_t max = highest_leaf(base);
  // A processor without the extended range may answer with a value whose top bit is clear; that
  // must not be taken for a limit. When cpuid is missing the limit is 0, so leaf 0 still passes
  // and callers must also check the result of zv_cpuid.
  if ((max & 0x80000000u) != base) return false;
  return (leaf & 0x7FFFFFFFu) <= (max & 0x7FFFFFFFu);
}

uint32_t zv_cpu_vendor(void) {
  static const uint32_t vendor = [] {
    uint32_t r[4];
    if (!zv_cpuid(r, 0)) return (uint32_t)ZV_CPU_VENDOR_OTHER;
    char v[13];
    // The vendor text is spread over ebx, edx, ecx in that order, hence indices 1, 3, 2: "Genu",
    // "ineI", "ntel".
    memcpy(v, &r[1], 4);
    memcpy(v + 4, &r[3], 4);
    memcpy(v + 8, &r[2], 4);
    v[12] = 0;
    static const struct {
      const char* name;
      uint32_t id;
    } kVendors[] = {
        {"GenuineIntel", ZV_CPU_VENDOR_INTEL},     {"AuthenticAMD", ZV_CPU_VENDOR_AMD},
        {"AMD ISBETTER", ZV_CPU_VENDOR_AMD},       {"CyrixInstead", ZV_CPU_VENDOR_CYRIX},
        {"CentaurHauls", ZV_CPU_VENDOR_CENTAUR},   {"GenuineTMx86", ZV_CPU_VENDOR_TRANSMETA},
        {"TransmetaCPU", ZV_CPU_VENDOR_TRANSMETA},
    };
    for (const auto& k : kVendors) {
      if (strcmp(v, k.name) == 0) return k.id;
    }
    return (uint32_t)ZV_CPU_VENDOR_OTHER;
  }();
  return vendor;
}

uint32_t get_cpu_name_by_reg(uint16_t* buffer, uint32_t count) {
  // The UTF-8 name is read once and kept for the life of the process; the UTF-16 form is made anew
  // on each call and freed before returning.
  static const zv_string* name = [] {
    char buf[512];
    int rc = zv_pcpu_model_name(buf, sizeof buf);
    if (rc == -1) {
      ZV_LOGE("RegOpenKeyEx CentralProcessor Failed %d",
                   rc);
      return (zv_string*)nullptr;
    }
    if (rc != 0) {
      ZV_LOGE("RegQueryValueEx ProcessorNameString Failed %d", rc);
      return (zv_string*)nullptr;
    }
    return zv_string_new(buf);
  }();
  if (!name || name->length == 0) return 0;
  int32_t units = 0;
  char16_t* w = zv_utf8_to_utf16(name->data, name->length, &units);
  if (!w) return 0;
  if (buffer && count) {
    // A name of 20 units with count 8 fills all 8 units without a terminator and returns 20. The
    // text is terminated only when the result is below count.
    const uint32_t n = (uint32_t)units < count ? (uint32_t)units : count;
    memcpy(buffer, w, n * sizeof(uint16_t));
    if (n < count) buffer[n] = 0;
  }
  zv_free(w);
  return (uint32_t)units;
}

uint32_t zv_cpu_mhz_reg(void) { return zv_pcpu_mhz(); }

uint32_t zv_cpu_mhz(void) {
  static const uint32_t mhz = [] {
    const uint32_t reg = zv_cpu_mhz_reg();
    if (reg >= 1 && reg <= 4999) return reg;
    // A counter that reads 0 is taken as absent, which leaves nothing to measure with.
    if (zv_pcpu_tsc() == 0) return 1500u;
    const uint64_t o0 = zv_pcpu_tsc();
    // A wait of 0 ms measures what the call and the counter reads cost by themselves, to be taken
    // off the real measurement.
    zv_busy_wait_ms(0);
    const uint64_t overhead = zv_pcpu_tsc() - o0;
    const uint64_t t0 = zv_pcpu_tsc();
    zv_busy_wait_ms(50);
    const uint64_t ticks = zv_pcpu_tsc() - t0;
    // Ticks per microsecond equal MHz: 150000000 ticks over 50 ms, or 50000 microseconds, give
    // 3000. The first caller pays for this wait, and threads arriving meanwhile block on the
    // static's initialization.
    const uint64_t measured = (ticks > overhead ? ticks - overhead : 0) / 50000;
    return measured >= 1 && measured <= 4999 ? (uint32_t)measured : 1500u;
  }();
  return mhz;
}

int32_t zv_cpu_cache_size(void) {
  static const int32_t size = compute_cache_size();
  return size;
}

int zv_cpu_cache_info(int32_t* l2, int32_t* last_level) {
  if (!l2 && !last_level) return ZV_EINVAL;
  static const int32_t l2_kib = [] {
    uint32_t r[4];
    if (!zv_cpuid_supports(0x80000006u) || !zv_cpuid(r, 0x80000006u)) return -1;
    const int32_t kib = (int32_t)(r[2] >> 16);
    return kib > 0 ? kib : -1;  // a zero field means the size is not reported
  }();
  if (l2) *l2 = l2_kib;
  if (last_level) *last_level = zv_cpu_cache_size();
  return 0;
}

uint32_t zv_cpu_features(void) {
  static const uint32_t flags = [] {
    uint32_t f = 0, r[4];
    if (!zv_cpuid_supports(1) || !zv_cpuid(r, 1)) return 0u;
    const uint32_t ecx = r[2], edx = r[3];
    if (edx & (1u << 23)) f |= ZV_CPU_MMX;
    if (edx & (1u << 25)) f |= ZV_CPU_SSE;
    if (edx & (1u << 26)) f |= ZV_CPU_SSE2;
    if (ecx & (1u << 0)) f |= ZV_CPU_SSE3;
    if (ecx & (1u << 9)) f |= ZV_CPU_SSSE3;
    if (ecx & (1u << 19)) f |= ZV_CPU_SSE41;
    if (ecx & (1u << 20)) f |= ZV_CPU_SSE42;
    if (edx & (1u << 28)) f |= ZV_CPU_HTT;
    const uint32_t avx_bits = 7u << 26;  // XSAVE, OSXSAVE, AVX
    // AVX needs the operating system to save the wider registers: bits 1 and 2 of XCR0 stand for
    // SSE and AVX state. The OSXSAVE test must come before xgetbv, which faults when that bit is
    // off.
    if (zv_os_is_vista_or_later() && (ecx & avx_bits) == avx_bits && (zv_pcpu_xgetbv(0) & 6) == 6) {
      f |= ZV_CPU_AVX;
      if (zv_cpuid_supports(7) && zv_cpuidex(r, 7, 0)) {
        const uint32_t ebx = r[1];
        if (ebx & (1u << 5)) f |= ZV_CPU_AVX2;
        if (ebx & (1u << 16)) f |= ZV_CPU_AVX512F;
        if (ebx & (1u << 26)) f |= ZV_CPU_AVX512PF;
        if (ebx & (1u << 27)) f |= ZV_CPU_AVX512ER;
        if (ebx & (1u << 28)) f |= ZV_CPU_AVX512CD;
      }
    }
    if (zv_cpu_vendor() == ZV_CPU_VENDOR_AMD && zv_cpuid_supports(0x80000001u) &&
        zv_cpuid(r, 0x80000001u)) {
      const uint32_t xecx = r[2], xedx = r[3];
      if (xedx & (1u << 22)) f |= ZV_CPU_EXT_EDX22;
      if (xecx & (1u << 22)) f |= ZV_CPU_EXT_ECX22;
      if (xecx & (1u << 11)) f |= ZV_CPU_EXT_ECX11;
      if (xedx & (1u << 31)) f |= ZV_CPU_EXT_EDX31;
      if (xedx & (1u << 30)) f |= ZV_CPU_EXT_EDX30;
      if (xecx & (1u << 8)) f |= ZV_CPU_EXT_ECX8;
    }
    return f;
  }();
  return flags;
}

uint32_t zv_cpu_arch(void) {
  static const uint32_t arch = [] {
    const char* m = zv_pcpu_machine();
    if (strcmp(m, "x86_64") == 0) return 4u;
    // Matches "i386" to "i686": the second character is free.
    if (strlen(m) == 4 && m[0] == 'i' && strcmp(m + 2, "86") == 0) return 3u;
    if (strcmp(m, "ia64") == 0) return 5u;
    if (strncmp(m, "arm", 3) == 0) return 10u;
    return 0u;
  }();
  return arch;
}

uint32_t zv_cpu_count(void) {
  static const uint32_t n = zv_pcpu_count();
  return n;
}

uint32_t zv_cpu_core_count(void) {
  static const uint32_t n = [] {
    uint32_t c = zv_pcpu_core_count();
    return c ? c : zv_cpu_count();
  }();
  return n;
}

const char* zv_os_family_name(void) { return "Linux"; }

void zv_busy_wait_ms(uint32_t ms) {
  // Widened before multiplying, since 5000000 ms times 1000 would not fit in 32 bits. The loop
  // spins and keeps a processor busy for the whole wait.
  const uint64_t end = zv_time_us() + (uint64_t)ms * 1000;
  while (zv_time_us() < end) {
  }
}
}
