// Shared by the recording-tool tests (media_raw_file_recording_test.cc and its threading
// half media_raw_file_recording_mt_test.cc): the tool, and a reader of a whole pair.
#ifndef CARVO_TESTS_MUX_MAKE_RECORDING_SUPPORT_H
#define CARVO_TESTS_MUX_MAKE_RECORDING_SUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/libcarvo_util/carvo_file.h"
#include "modules/libcarvo_util/media_raw_file.h"
#include "support/test_util.h"

namespace recording_test {

inline const std::string kTool = std::string(CARVO_BINARY_DIR) + "/tools/make_recording";

// args goes into the shell line unquoted so that one string can hold several options, which leaves
// the quoting of paths to the caller. Standard error is joined to the output, where the tests look
// for the tool's messages.
inline carvo_test::CmdResult make_recording(const std::string& args) {
  return carvo_test::run_cmd(carvo_test::shell_quote(kTool) + " " + args + " 2>&1");
}

struct Record {
  media_raw_block block;
  std::string payload;
};

// Reads a whole recording pair; growing files are followed until their reader ends.
struct PairReader {
  media_raw_index_file* index = nullptr;
  carvo_file* file = nullptr;
  media_raw_content_file* content = nullptr;
  media_raw_header header{};

  // complete is 1 for a finished file and 0 for one still growing. ASSERT macros return from the
  // function and cannot be used in a constructor, so a failed open is recorded here and the test
  // goes on.
  PairReader(const std::string& dir, const std::string& name, int complete) {
    EXPECT_EQ(media_raw_index_file_open(&index, nullptr, (dir + "/" + name + ".index").c_str(), complete), 0);
    EXPECT_EQ(carvo_file_open(&file, nullptr, (dir + "/" + name + ".content").c_str(), "rb", complete), 0);
    EXPECT_EQ(media_raw_content_file_open(&content, nullptr, file), 0);
  }
  // The content reader works on file, so it is closed first.
  ~PairReader() {
    media_raw_content_file_close(&content);
    carvo_file_close(&file);
    media_raw_index_file_close(&index);
  }
  // Must come before next(): it moves the index to the first record and tells the content reader
  // which kind of payload to validate.
  int read_header() {
    int rc = media_raw_index_file_read_header(index, &header);
    media_raw_content_file_set_type(content, header.record_type);
    return rc;
  }
  // 0 with a record, or the reader's code once it ends.
  int next(Record* rec) {
    int rc = media_raw_index_file_read_block(index, &rec->block);
    if (rc != 0) return rc;
    // Checked before the payload is sized, so a record pointing outside a finished file ends the
    // walk without an allocation.
    rc = media_raw_content_file_check_block(content, &rec->block);
    if (rc != 0) return rc;
    rec->payload.assign(rec->block.data_size, '\0');
    int64_t got = media_raw_content_file_read(content, static_cast<int64_t>(rec->block.data_offset),
                                              rec->payload.data(), rec->block.data_size);
    // A short read becomes -2; a negative code from the reader is passed on.
    return got == rec->block.data_size ? 0 : static_cast<int>(got < 0 ? got : -2);
  }
  std::vector<Record> all(int* end_rc) {
    std::vector<Record> out;
    Record rec;
    while ((*end_rc = next(&rec)) == 0) out.push_back(rec);
    return out;
  }
};

// Returns -1 when there is no stream, which cannot equal a record count.
inline int audio_frames(const std::string& path) {
  auto s = carvo_test::probe_streams(path);
  return s.empty() ? -1 : std::stoi(s[0]["nb_read_packets"]);
}

}  // namespace recording_test

#endif
