// Processor services of the host system behind CPU usage and identification.
#ifndef ZV_CPU_PLATFORM_H
#define ZV_CPU_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 100 ns units. 0, or -1 when they cannot be read.
int zv_pcpu_process_time(uint64_t* t);
uint64_t zv_pcpu_wall_time(void);
// kernel includes idle, as the system's own accounting does.
int zv_pcpu_system_times(uint64_t* idle, uint64_t* kernel, uint64_t* user);

uint32_t zv_pcpu_count(void);       // at least 1
uint32_t zv_pcpu_core_count(void);  // 0 when unknown

// 1 and the four registers, or 0 where the instruction does not exist.
int zv_pcpu_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t out[4]);
uint64_t zv_pcpu_xgetbv(uint32_t index);  // 0 without OSXSAVE
uint64_t zv_pcpu_tsc(void);               // 0 without a time-stamp counter

// The first processor's "model name" (0 and the text, -1 no file, -2 no such field) and
// its "cpu MHz" (0 when unknown).
int zv_pcpu_model_name(char* buf, size_t cap);
uint32_t zv_pcpu_mhz(void);
const char* zv_pcpu_machine(void);  // "x86_64", "aarch64", ...; "" when unknown

#ifdef __cplusplus
}
#endif

#endif
