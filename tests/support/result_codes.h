// The result and stop codes the exported header names. A session run that ends with
// any other value (a raw FFmpeg code, an errno) leaks an inner code to the host.
#ifndef CARVO_TEST_RESULT_CODES_H
#define CARVO_TEST_RESULT_CODES_H

#include <gtest/gtest.h>

namespace carvo_test {

bool is_documented_code(int code);
::testing::AssertionResult IsDocumentedCode(int code);

}  // namespace carvo_test

#endif
