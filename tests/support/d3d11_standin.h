// Reaches the Direct3D 11 stand-in's test controls: holds the library open for the test's
// life (so its counters persist across device contexts) and resets its controls.
#ifndef CARVO_TEST_D3D11_STANDIN_H
#define CARVO_TEST_D3D11_STANDIN_H

#include <string>

#include "platform/d3d11/zvd3d11.h"

namespace carvo_test {

class D3D11StandIn {
 public:
  D3D11StandIn();  // fails the test when the library cannot be opened
  ~D3D11StandIn();
  D3D11StandIn(const D3D11StandIn&) = delete;
  D3D11StandIn& operator=(const D3D11StandIn&) = delete;
  bool ok() const { return handle_ != nullptr; }
  static std::string path();  // the built library
  static std::string dir();   // where d3d11.so and dxgi.so point at it
  zvd3d_stats_t stats() const;
  long live() const { return stats().live_objects; }
  void fail_next(const char* method, HRESULT hr, int count = 1) const;
  void set_adapters(const LUID* luids, int n) const;

 private:
  void* handle_ = nullptr;
  zvd3d_fail_next_fn fail_ = nullptr;
  zvd3d_get_stats_fn stats_ = nullptr;
  zvd3d_set_adapters_fn adapters_ = nullptr;
};

}  // namespace carvo_test

#endif
