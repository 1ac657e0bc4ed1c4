/*
 * Loads a shared library from the build folder and forwards calls to three control functions
 * looked up in it. A failed load or lookup is recorded as a test failure; a missing symbol leaves
 * a null pointer, which turns its method into a no-op, with stats() returning zeros.
 */
#include "support/d3d11_standin.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace carvo_test {

std::string D3D11StandIn::path() { return std::string(CARVO_BINARY_DIR) + "/libzvd3d11.so"; }
std::string D3D11StandIn::dir() { return std::string(CARVO_BINARY_DIR); }

D3D11StandIn::D3D11StandIn() {
  handle_ = dlopen(path().c_str(), RTLD_NOW);
  EXPECT_NE(handle_, nullptr) << dlerror();
  if (!handle_) return;
  fail_ = reinterpret_cast<zvd3d_fail_next_fn>(dlsym(handle_, "zvd3d_fail_next"));
  stats_ = reinterpret_cast<zvd3d_get_stats_fn>(dlsym(handle_, "zvd3d_get_stats"));
  adapters_ = reinterpret_cast<zvd3d_set_adapters_fn>(dlsym(handle_, "zvd3d_set_adapters"));
  EXPECT_TRUE(fail_ && stats_ && adapters_);
}

D3D11StandIn::~D3D11StandIn() {
  if (!handle_) return;
  // Must come before dlclose, as the pointer leads into the library, which another open handle
  // could keep loaded along with its state.
  if (adapters_) adapters_(nullptr, 0);
  dlclose(handle_);
}

zvd3d_stats_t D3D11StandIn::stats() const {
  zvd3d_stats_t s{};
  if (stats_) stats_(&s);
  return s;
}

void D3D11StandIn::fail_next(const char* method, HRESULT hr, int count) const {
  if (fail_) fail_(method, hr, count);
}

void D3D11StandIn::set_adapters(const LUID* luids, int n) const {
  if (adapters_) adapters_(luids, n);
}

}  // namespace carvo_test
