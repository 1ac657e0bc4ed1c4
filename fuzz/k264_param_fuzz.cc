// Encoder option text from the host: "key=value" items separated by newlines go through
// libk264's option check; whatever it accepts must still open an encoder and code a
// picture safely.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "k264/k264.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  k264_param* p = k264_param_alloc();
  if (!p) return 0;
  p->width = 32;
  p->height = 32;
  p->threads = 1;
  p->log_level = -1;
  size_t pos = 0;
  int items = 0;
  while (pos < text.size() && items < 8) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(pos, end - pos);
    pos = end + 1;
    size_t eq = item.find('=');
    std::string key = item.substr(0, eq);
    std::string value = eq == std::string::npos ? "1" : item.substr(eq + 1);
    if (key.empty() || key.find('\0') != std::string::npos) continue;
    // Sizes that only make the encoder slow or large are the host's to choose.
    if (key == "keyint" || key == "rc-lookahead" || key == "ref" || key == "threads" ||
        key == "lookahead-threads" || key == "merange" || key == "me-range" || key == "frameref")
      continue;
    k264_param_parse(p, key.c_str(), value.c_str());
    items++;
  }
  k264_encoder* enc = k264_encoder_open(p);
  if (enc) {
    std::vector<uint8_t> pic(32 * 32 * 3 / 2, 100);
    k264_picture_in in;
    memset(&in, 0, sizeof in);
    in.stride[0] = 32;
    in.stride[1] = in.stride[2] = 16;
    in.plane[0] = pic.data();
    in.plane[1] = pic.data() + 32 * 32;
    in.plane[2] = pic.data() + 32 * 32 * 5 / 4;
    k264_picture_out out;
    k264_encoder_encode(enc, &in, &out);
    while (k264_encoder_encode(enc, nullptr, &out) > 0) {
    }
    k264_encoder_close(enc);
  }
  k264_param_free(p);
  return 0;
}
