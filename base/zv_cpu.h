// CPU usage (for the multiplexer's automatic pacing) and processor identification.
// Usage values are hundredths of a percent of all processors: 0 to 10000.
#ifndef ZV_CPU_H
#define ZV_CPU_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Both outputs (each may be null) are set to 0 first. The first call only takes the
// first samples; later calls within 1000 ms of the last refresh return the last values.
// Safe from several threads at once. Returns 0.
int zv_cpu_usage(uint32_t* process, uint32_t* system);
// With a non-zero flag the last value; else a new sample against the previous one.
uint32_t zv_cpu_usage_app(int last);
uint32_t zv_cpu_usage_system(int last);

// eax, ebx, ecx, edx; false where the instruction does not exist.
bool zv_cpuid(uint32_t out[4], uint32_t leaf);
bool zv_cpuidex(uint32_t out[4], uint32_t leaf, uint32_t subleaf);
// The leaf lies within the highest leaf of its range (basic or extended).
bool zv_cpuid_supports(uint32_t leaf);

enum {
  ZV_CPU_VENDOR_AMD = 0,
  ZV_CPU_VENDOR_INTEL = 1,
  ZV_CPU_VENDOR_CYRIX = 4,
  ZV_CPU_VENDOR_CENTAUR = 6,
  ZV_CPU_VENDOR_TRANSMETA = 8,
  ZV_CPU_VENDOR_OTHER = 9,
};
uint32_t zv_cpu_vendor(void);

// The processor's name as UTF-16, zero-terminated when it fits; copies at most count
// units and returns the name's length in units (0 when unknown).
uint32_t get_cpu_name_by_reg(uint16_t* buffer, uint32_t count);
uint32_t zv_cpu_mhz_reg(void);  // the clock the system reports, 0 when unknown
uint32_t zv_cpu_mhz(void);      // that, else measured; 1500 when neither works
// Last-level cache in KiB; -1 when it cannot be found.
int32_t zv_cpu_cache_size(void);
// l2: the L2 cache in KiB, -1 when unknown; last_level: zv_cpu_cache_size. -104 when
// both are null, else 0.
int zv_cpu_cache_info(int32_t* l2, int32_t* last_level);

enum {
  ZV_CPU_MMX = 1u << 0,
  ZV_CPU_SSE = 1u << 1,
  ZV_CPU_SSE2 = 1u << 2,
  ZV_CPU_SSE3 = 1u << 3,
  ZV_CPU_SSSE3 = 1u << 4,
  ZV_CPU_SSE41 = 1u << 5,
  ZV_CPU_SSE42 = 1u << 6,
  ZV_CPU_HTT = 1u << 7,
  // AMD only, from leaf 0x80000001:
  ZV_CPU_EXT_EDX22 = 1u << 8,
  ZV_CPU_EXT_ECX22 = 1u << 9,
  ZV_CPU_EXT_ECX11 = 1u << 10,
  ZV_CPU_EXT_EDX31 = 1u << 11,
  ZV_CPU_EXT_EDX30 = 1u << 12,
  ZV_CPU_EXT_ECX8 = 1u << 13,
  ZV_CPU_AVX = 1u << 14,
  ZV_CPU_AVX2 = 1u << 15,
  ZV_CPU_AVX512F = 1u << 16,
  ZV_CPU_AVX512PF = 1u << 17,
  ZV_CPU_AVX512ER = 1u << 18,
  ZV_CPU_AVX512CD = 1u << 19,
};
uint32_t zv_cpu_features(void);

// 3 x86, 4 x86-64, 5 IA-64, 10 ARM, 0 other.
uint32_t zv_cpu_arch(void);
uint32_t zv_cpu_count(void);       // logical processors this process may run on
uint32_t zv_cpu_core_count(void);  // physical cores; zv_cpu_count when unknown
const char* zv_os_family_name(void);
void zv_busy_wait_ms(uint32_t ms);

#ifdef __cplusplus
}
#endif

#endif
