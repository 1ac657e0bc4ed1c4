// Inflation from a stream is capped: deflated zeros that would pass the cap are refused,
// and the decode's peak memory stays below about twice the cap. Each case runs in a child
// process so that only its own allocations count (getrusage of the child).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/zv_errors.h"
#include "base/zv_log.h"
#include "bitstream/sei_codec.h"
#include "support/base_log_capture.h"

using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint64_t kCap = SEI_CODEC_INFLATE_CAP;

// AddressSanitizer keeps freed blocks in quarantine and adds shadow pages, so resident
// growth there measures the sanitizer; the bound is checked in builds without it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasuresTheRealAllocator = false;
#else
constexpr bool kMeasuresTheRealAllocator = true;
#endif

Bytes deflate_zeros(uint64_t n) {
  // Streamed so the test itself never holds n zero bytes.
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  EXPECT_EQ(deflateInit(&zs, 9), Z_OK);
  Bytes zeros(1 << 20, 0);
  Bytes out;
  uint8_t buf[1 << 16];
  uint64_t left = n;
  int flush = Z_NO_FLUSH;
  do {
    uint64_t chunk = left < zeros.size() ? left : zeros.size();
    left -= chunk;
    flush = left ? Z_NO_FLUSH : Z_FINISH;
    zs.next_in = zeros.data();
    zs.avail_in = static_cast<uInt>(chunk);
    do {
      zs.next_out = buf;
      zs.avail_out = sizeof buf;
      deflate(&zs, flush);
      out.insert(out.end(), buf, buf + (sizeof buf - zs.avail_out));
    } while (zs.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&zs);
  return out;
}

// A zlib stream of about `bytes` bytes in fixed-Huffman codes: a literal 0, then copies of
// 258 bytes at distance 1, 13 bits each, so it inflates about 160-fold.
Bytes dense_bomb(size_t bytes) {
  Bytes out = {0x78, 0x01};
  uint32_t acc = 0;
  int nbits = 0;
  auto put = [&](uint32_t v, int n) {  // LSB-first packing of header fields
    acc |= v << nbits;
    nbits += n;
    while (nbits >= 8) {
      out.push_back(static_cast<uint8_t>(acc));
      acc >>= 8;
      nbits -= 8;
    }
  };
  auto code = [&](uint32_t c, int n) {  // Huffman codes go most significant bit first
    for (int i = n - 1; i >= 0; --i) put((c >> i) & 1u, 1);
  };
  put(1, 1);  // final block
  put(1, 2);  // fixed codes
  code(0x30, 8);  // literal 0
  while (out.size() < bytes) {
    code(0xC5, 8);  // length 258
    code(0, 5);     // distance 1
  }
  code(0, 7);  // end of block
  if (nbits) put(0, 8 - nbits);
  return out;
}

Bytes tlv(uint8_t type, const Bytes& value) {
  uint32_t len = static_cast<uint32_t>(value.size() + 4);
  Bytes b = {type, static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

Bytes user_data_rbsp(const std::vector<Bytes>& tlvs) {
  Bytes payload;
  for (const Bytes& t : tlvs) payload.insert(payload.end(), t.begin(), t.end());
  Bytes b = {SEI_TYPE_USER_DATA_UNREGISTERED};
  b.insert(b.end(), payload.size() / 255, 0xFF);
  b.push_back(static_cast<uint8_t>(payload.size() % 255));
  b.insert(b.end(), payload.begin(), payload.end());
  b.push_back(0x80);
  return b;
}

struct ChildReport {
  int ok = 0;          // the decode returned 0
  int refused = 0;     // the cap line was logged
  long growth_kb = 0;  // peak resident growth during the decode
};

long peak_kb() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Builds the RBSP and decodes it in a child process.
ChildReport decode_in_child(const std::function<Bytes()>& make) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    ChildReport rep;
    {
      carvo_test::BaseLogCapture log;
      Bytes rbsp = make();
      sei_codec* c = nullptr;
      if (sei_codec_create(&c, "bomb", nullptr, nullptr) == ZV_OK) {
        long before = peak_kb();
        zv_variant* result = nullptr;
        rep.ok = sei_codec_decode(c, rbsp.data(), rbsp.size(), &result) == ZV_OK;
        rep.growth_kb = peak_kb() - before;
        zv_variant_unref(result);
        sei_codec_destroy(c);
      }
      rep.refused = log.contains("sei inflate over");
    }
    ssize_t w = write(fds[1], &rep, sizeof rep);
    _exit(w == static_cast<ssize_t>(sizeof rep) ? 0 : 1);
  }
  close(fds[1]);
  ChildReport rep;
  EXPECT_EQ(read(fds[0], &rep, sizeof rep), static_cast<ssize_t>(sizeof rep));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return rep;
}

}  // namespace

TEST(SeiInflateCap, DeflatedZerosPastTheCapAreRefusedWithinTwiceTheCap) {
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    bool refused;
  };
  const Case cases[] = {
      {"16 MiB and 64 KiB of zeros in a zip group", [] { return user_data_rbsp({tlv(SEI_TLV_ZIP_GROUP, deflate_zeros(kCap + 65536))}); }, true},
      {"a dense 1 MiB stream as JSON", [] { return user_data_rbsp({tlv(SEI_TLV_JSON, dense_bomb(1 << 20))}); }, true},
      {"two TLVs that pass the cap together", [] {
         Bytes ten = deflate_zeros(10u << 20);
         return user_data_rbsp({tlv(SEI_TLV_ZIP_GROUP, ten), tlv(SEI_TLV_ZIP_GROUP, ten)});
       }, true},
      {"15 MiB of zeros stays under the cap", [] { return user_data_rbsp({tlv(SEI_TLV_ZIP_GROUP, deflate_zeros(15u << 20))}); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildReport rep = decode_in_child(c.make);
    EXPECT_TRUE(rep.ok);
    EXPECT_EQ(rep.refused, c.refused);
    if (!kMeasuresTheRealAllocator) continue;
    EXPECT_LT(rep.growth_kb * 1024, static_cast<long>(2 * kCap)) << rep.growth_kb << " KiB";
    // The measurement sees the inflated bytes when they are kept.
    if (!c.refused) {
      EXPECT_GT(rep.growth_kb * 1024, static_cast<long>(14u << 20));
    }
  }
}
