/*
 * Stresses concurrent registration and look-up in the codec registry. Eight threads spin on one
 * flag so that they start together, then each registers forty decoders under its own names and
 * provider numbers and looks each one up right after adding it. Failures go into an atomic
 * counter, and after the joins the final decoder list must hold one entry per registration.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "codec/media_codec.h"

namespace {

int fake_send_packet(media_codec_context*, zv_media_packet*, media_codec_attach_data*) { return 0; }

constexpr int kThreads = 8;
constexpr int kPerThread = 40;

// Names outlive the registry's copies, which keep only the pointer.
std::vector<std::string>& names() {
  static std::vector<std::string> n = [] {
    std::vector<std::string> v;
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kPerThread; ++i) v.push_back("mt-" + std::to_string(t) + "-" + std::to_string(i));
    }
    return v;
  }();
  return n;
}

TEST(CodecRegistryConcurrency, RegisterAndFindFromEightThreads) {
  std::atomic<int> go{0};
  std::atomic<int> lost{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &go, &lost] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        media_codec_entry e{};
        e.name = names()[t * kPerThread + i].c_str();
        e.media_kind = MEDIA_CODEC_KIND_VIDEO;
        // Numbers run from 1000 to 1319 without repeats, so no registration can be refused as a
        // duplicate.
        e.provider = 1000 + t * kPerThread + i;
        e.standard = MEDIA_CODEC_STANDARD_H264;
        e.send_packet = fake_send_packet;
        if (media_codec_register(&e) != 0) lost++;
        // A find racing with the other threads' appends sees a whole entry or none.
        const media_codec_entry* mine = media_codec_find_decoder(e.provider, e.standard);
        if (!mine || mine->name != e.name) lost++;
        // For t = 7 the index is 8 % 8 * 40 = 0, the first name of thread 0. That entry may not be
        // registered yet, so the result is ignored.
        media_codec_find_by_name(names()[(t + 1) % kThreads * kPerThread].c_str(), nullptr);
        media_codec_entry* all = media_codec_find_decoders(MEDIA_CODEC_STANDARD_H264);
        media_codec_list_free(all);
      }
    });
  }
  go = 1;
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(lost.load(), 0);
  media_codec_entry* all = media_codec_find_decoders(MEDIA_CODEC_STANDARD_H264);
  int n = 0;
  for (media_codec_entry* e = all; e; e = e->next) ++n;
  media_codec_list_free(all);
  // The count is exact, 8 * 40 = 320, so no other H264 decoder may be registered in this process.
  EXPECT_EQ(n, kThreads * kPerThread);
}

}  // namespace
