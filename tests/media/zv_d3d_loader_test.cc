// The Direct3D runtime loader: present, absent, and with an entry point missing.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <libyuv/planar_functions.h>

#include "media/win/zv_d3d_loader.h"
#include "support/base_log_capture.h"
#include "support/d3d11_standin.h"
#include "support/test_util.h"

using namespace carvo_test;

namespace {

// A real shared library that exports none of the runtime's entry points.
std::string other_library() {
  // dladdr turns the address of a libyuv function into the path of the loaded object that holds
  // it, so the path names a library that exists on the machine running the test. A null dli_fname
  // becomes an empty string, since building a std::string from null is undefined.
  Dl_info info{};
  EXPECT_NE(dladdr(reinterpret_cast<void*>(&libyuv::I420Copy), &info), 0);
  return info.dli_fname ? info.dli_fname : "";
}

// The order counts: MissingCase::logged refers to these texts by position, so {0, 1, 3} means both
// library messages and the factory message. A new text in the middle would shift the rows of the
// table.
const char* const kMessages[] = {"load d3d11.dll failed", "load dxgi.dll failed",
                                 "load create_device_and_swap_chain or create_device failed",
                                 "load create_dxgi_factory1 failed"};

TEST(D3DLoader, PresentLoadsEverythingAndLogsNothing) {
  D3D11StandIn standin;
  BaseLogCapture log;
  zv_d3d_loader* l = zv_d3d_loader_init_from(D3D11StandIn::dir().c_str());
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(l->d3d11_module && l->dxgi_module && l->create_device &&
              l->create_device_and_swap_chain && l->create_dxgi_factory1);
  // All four messages are checked, so a load that works but still complains fails here.
  for (const char* m : kMessages) EXPECT_FALSE(log.contains(m)) << m;
  IDXGIFactory1* f = nullptr;
  ASSERT_EQ(zv_d3d_create_dxgi_factory1(l, IID_IDXGIFactory1, reinterpret_cast<void**>(&f)), S_OK);
  // The factory has to go before the standin.live() check at the end, which expects no object
  // left.
  f->Release();
  // The library's own directory holds the runtime too (the tests' folder, for a test).
  zv_d3d_loader* def = zv_d3d_loder_init();
  ASSERT_NE(def, nullptr);
  EXPECT_NE(def->create_device, nullptr);
  EXPECT_EQ(zv_d3d_loader_uninit(def), 0);
  EXPECT_EQ(zv_d3d_loader_uninit(l), 0);
  EXPECT_EQ(standin.live(), 0);
}

// One row of the table: which links the temporary directory gets, and what the loader must then
// log and still be able to create.
struct MissingCase {
  const char* name;
  bool d3d11_real;      // d3d11.so points at the stand-in (else at another library)
  bool dxgi_present;    // dxgi.so exists at all
  bool dxgi_real;
  std::vector<int> logged;  // indexes into kMessages
  bool factory_ok, device_ok;
};

TEST(D3DLoader, MissingLibrariesAndEntryPointsGiveNotImpl) {
  D3D11StandIn standin;
  const MissingCase cases[] = {
      {"nothing", false, false, false, {0, 1, 3}, false, false},
      {"no dxgi", true, false, false, {1, 3}, false, true},
      {"dxgi without factory", true, true, false, {3}, false, true},
      {"d3d11 without entry points", false, true, true, {2}, true, false},
  };
  for (const MissingCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The "nothing" row is picked out by its name, because d3d11_real == false alone means a link
    // to the wrong library, not a missing one.
    if (std::string(c.name) != "nothing") {
      ASSERT_EQ(symlink((c.d3d11_real ? D3D11StandIn::path() : other_library()).c_str(),
                        dir.file("d3d11.so").c_str()), 0);
    }
    if (c.dxgi_present) {
      ASSERT_EQ(symlink((c.dxgi_real ? D3D11StandIn::path() : other_library()).c_str(),
                        dir.file("dxgi.so").c_str()), 0);
    }
    BaseLogCapture log;
    zv_d3d_loader* l = zv_d3d_loader_init_from(dir.path().c_str());
    // A loader comes back even when no library could be opened; the failure shows later, in the
    // calls made through it.
    ASSERT_NE(l, nullptr);
    for (int i = 0; i < 4; ++i) {
      // Tested both ways: a listed message must appear and an unlisted one must not.
      const bool want = std::find(c.logged.begin(), c.logged.end(), i) != c.logged.end();
      EXPECT_EQ(log.contains(kMessages[i]), want) << kMessages[i];
    }
    void* f = nullptr;
    const HRESULT fr = zv_d3d_create_dxgi_factory1(l, IID_IDXGIFactory1, &f);
    EXPECT_EQ(fr == S_OK, c.factory_ok);
    if (!c.factory_ok) {
      EXPECT_EQ(fr, E_NOTIMPL);
    }
    // Only a successful call sets f, which starts as null.
    if (f) static_cast<IDXGIFactory1*>(f)->Release();
    ID3D11Device* dev = nullptr;
    ID3D11DeviceContext* ctx = nullptr;
    const HRESULT dr = zv_d3d11_create_device(l, nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0,
                                              nullptr, 0, D3D11_SDK_VERSION, &dev, nullptr, &ctx);
    EXPECT_EQ(dr == S_OK, c.device_ok);
    if (!c.device_ok) {
      EXPECT_EQ(dr, E_NOTIMPL);
    }
    if (ctx) ctx->Release();
    if (dev) dev->Release();
    // E_NOTIMPL is expected in all four rows, including the two where zv_d3d11_create_device
    // succeeds.
    EXPECT_EQ(zv_d3d11_create_device_and_swap_chain(l, nullptr, 0, nullptr, 0, nullptr, 0, 7,
                                                    nullptr, nullptr, nullptr, nullptr, nullptr),
              E_NOTIMPL);
    EXPECT_EQ(zv_d3d_loader_uninit(l), 0);
  }
  EXPECT_EQ(zv_d3d_create_dxgi_factory1(nullptr, IID_IDXGIFactory1, nullptr), E_NOTIMPL);
  EXPECT_EQ(zv_d3d_loader_uninit(nullptr), 0);
  EXPECT_EQ(standin.live(), 0);
}

}  // namespace
