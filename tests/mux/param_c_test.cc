// The parameter exports as a host uses them: a C99 program linked against the shared
// library alone, and the same exports called in-process under a counting allocator.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "modules/libcarvo/libcarvo.h"
#include "support/counting_allocator.h"
#include "support/test_util.h"

using carvo_test::CountingAllocator;
using carvo_test::read_file;
using carvo_test::run_cmd;
using carvo_test::shell_quote;
using carvo_test::TempDir;

namespace {

// The host reads its values back through the same exports a real one would call. It takes three
// paths and returns 0 only when every CHECK holds, 1 at the first that fails (with its line and
// condition on stderr) and 2 when a path is missing. The literal is raw, so escapes such as \n and
// \xc3 reach the C compiler as typed and are resolved there. An edit must not put a closing
// parenthesis directly before a double quote, because that pair ends the literal.
const char kHost[] = R"(#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include "libcarvo.h"

#define CHECK(cond) do { if (!(cond)) { fprintf(stderr, "failed line %d: %s\n", __LINE__, #cond); return 1; } } while (0)

int main(int argc, char **argv) {
  const char *saved, *floats, *missing;
  zv_variant *d, *back, *v, *text, *f;
  FILE *out;
  if (argc < 4) return 2;
  saved = argv[1];
  floats = argv[2];
  missing = argv[3];

  d = carvo_param_alloc();
  CHECK(d != NULL);
  carvo_param_set_int32(d, "width", 1920);
  carvo_param_set_int32(d, "min", INT32_MIN);
  carvo_param_set_int32(d, "max", INT32_MAX);
  carvo_param_set_str(d, "path", "C:\\rec\\caf\xc3\xa9 \"1\".mp4");
  carvo_param_set_str(d, "lines", "a\nb\tc");
  carvo_param_set_int32(d, "replaced", 1);
  carvo_param_set_str(d, "replaced", "now a string");
  CHECK(carvo_param_to_file(d, saved) == 0);

  back = carvo_param_from_file(saved);
  CHECK(back != NULL);
  CHECK(carvo_param_get_int32(back, "width", 0) == 1920);
  CHECK(carvo_param_get_int32(back, "min", 0) == INT32_MIN);
  CHECK(carvo_param_get_int32(back, "max", 0) == INT32_MAX);
  CHECK(strcmp(carvo_param_get_str(back, "path", ""), "C:\\rec\\caf\xc3\xa9 \"1\".mp4") == 0);
  CHECK(strcmp(carvo_param_get_str(back, "lines", ""), "a\nb\tc") == 0);
  CHECK(strcmp(carvo_param_get_str(back, "replaced", ""), "now a string") == 0);
  CHECK(carvo_param_get_int32(back, "absent", -7) == -7);
  CHECK(strcmp(carvo_param_get_str(back, "absent", "dflt"), "dflt") == 0);

  v = carvo_param_dict_get(back, "path");
  CHECK(v != NULL);
  CHECK(strcmp(carvo_param_str_value(v), "C:\\rec\\caf\xc3\xa9 \"1\".mp4") == 0);
  carvo_param_free(v);
  v = carvo_param_dict_get(back, "width");
  CHECK(carvo_param_str_value(v) == NULL);
  carvo_param_free(v);
  CHECK(carvo_param_dict_get(back, "absent") == NULL);
  CHECK(carvo_param_str_value(NULL) == NULL);

  text = carvo_param_to_json(back, 1);
  CHECK(text != NULL);
  CHECK(strstr(carvo_param_str_value(text), "\"width\":1920") != NULL);
  carvo_param_free(text);
  carvo_param_free(back);
  carvo_param_free(d);

  d = carvo_param_alloc();
  text = carvo_param_to_json(d, 0);
  CHECK(strcmp(carvo_param_str_value(text), "{}") == 0);
  carvo_param_free(text);
  CHECK(carvo_param_to_file(d, missing) == -2);
  CHECK(carvo_param_to_file(NULL, saved) == -2);
  carvo_param_free(d);
  carvo_param_free(NULL);
  CHECK(carvo_param_from_file(missing) == NULL);

  out = fopen(floats, "w");
  CHECK(out != NULL);
  fputs("{\"rate\": 29.97, \"half\": 0.5, \"n\": 3}", out);
  fclose(out);
  f = carvo_param_from_file(floats);
  CHECK(f != NULL);
  CHECK(carvo_param_get_float(f, "rate", 0.0f) == 29.97f);
  CHECK(carvo_param_get_float(f, "half", 0.0f) == 0.5f);
  CHECK(carvo_param_get_float(f, "absent", 2.5f) == 2.5f);
  CHECK(carvo_param_get_int32(f, "n", 0) == 3);
  carvo_param_free(f);
  return 0;
}
)";

// Compiles kHost in the temporary directory and runs it there, so the header must stay valid C and
// the exports must be reachable from a C program. The file the host saves is then checked outside
// the library.
TEST(ParamFromC, BuildSaveLoadAndReadBack) {
  TempDir dir;
  std::string exe;
  carvo_test::CmdResult cc = carvo_test::build_c_host(kHost, dir.path(), &exe);
  ASSERT_EQ(cc.status, 0) << cc.output;

  const std::string saved = dir.file("params.json");
  // The arguments follow the order of argv in kHost: saved, floats, missing. The directories of
  // the third are not created, which is what makes the host's save return -2 and its load return
  // NULL.
  carvo_test::CmdResult r = run_cmd(shell_quote(exe) + " " + shell_quote(saved) + " " +
                                    shell_quote(dir.file("floats.json")) + " " +
                                    shell_quote(dir.file("no/such/dir/p.json")));
  ASSERT_EQ(r.status, 0) << r.output;

  // An independent reader accepts the file.
  carvo_test::CmdResult check = run_cmd("python3 -m json.tool " + shell_quote(saved));
  // The tool exits with an error on text that is not valid JSON, so the raw file is printed beside
  // its message.
  ASSERT_EQ(check.status, 0) << check.output << "\n" << read_file(saved);
  // The tool prints its own layout with a space after the colon, so this matches however the
  // library spaced the file. The host's own check looks for the compact form without the space.
  EXPECT_NE(check.output.find("\"width\": 1920"), std::string::npos) << check.output;
  EXPECT_NE(check.output.find("\"min\": -2147483648"), std::string::npos);
}

TEST(ParamInProcess, ExportsLeakNothingAndForwardTypes) {
  // The counter is in place before the first export runs, and the inner block closes before the
  // count is read, so objects still in scope cannot be mistaken for leaks.
  CountingAllocator counter;
  {
    zv_variant* d = carvo_param_alloc();
    carvo_param_set_int32(d, "n", 5);
    carvo_param_set_str(d, "s", "x");
    carvo_param_set_str(d, "empty", "");
    // Getters read raw bits: an int read as float is its bit pattern, not 5.0.
    EXPECT_NE(carvo_param_get_float(d, "n", 0.0f), 5.0f);
    EXPECT_EQ(carvo_param_get_str(d, "n", "dflt"), std::string("dflt"));
    // Null comes back here instead of the default, so a caller has to check for null even when it
    // passes a default.
    EXPECT_EQ(carvo_param_get_str(d, "empty", "dflt"), nullptr);
    zv_variant* json = carvo_param_to_json(d, 1);
    // This has to stop the test on failure, since building a std::string from a null pointer below
    // is undefined.
    ASSERT_NE(json, nullptr);
    std::string text = carvo_param_str_value(json);
    EXPECT_NE(text.find("\"n\":5"), std::string::npos);
    EXPECT_NE(text.find("\"s\":\"x\""), std::string::npos);
    carvo_param_free(json);
    EXPECT_EQ(carvo_param_to_json(nullptr, 1), nullptr);
    // The getter hands out a reference of its own, which the caller must free apart from the
    // dictionary. Freeing the dictionary first proves that the value does not depend on it.
    zv_variant* got = carvo_param_dict_get(d, "s");
    carvo_param_free(d);
    EXPECT_STREQ(carvo_param_str_value(got), "x");  // the reference outlives the dictionary
    carvo_param_free(got);
  }
  EXPECT_EQ(counter.live(), 0);
}

}  // namespace
