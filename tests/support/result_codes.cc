#include "support/result_codes.h"

#include <algorithm>
#include <iterator>

namespace carvo_test {
namespace {

// 0 and the header's list, plus -24, the transcoder's "source too large".
constexpr int kDocumented[] = {0,   -1,  -2,  -3,  -4,  -5,  -6,  -7,  -8,  -9,  -11,
                               -12, -13, -14, -15, -16, -17, -20, -21, -24};

}  // namespace

bool is_documented_code(int code) {
  return std::find(std::begin(kDocumented), std::end(kDocumented), code) != std::end(kDocumented);
}

::testing::AssertionResult IsDocumentedCode(int code) {
  if (is_documented_code(code)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "code " << code << " is not one the header documents";
}

}  // namespace carvo_test
