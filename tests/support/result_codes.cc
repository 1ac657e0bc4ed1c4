/*
 * Tests a code against a fixed table, once as a plain bool and once as an assertion that prints
 * the offending value. A code added to the exported header must be added to the table too, or runs
 * that return it will fail.
 */
#include "support/result_codes.h"

#include <algorithm>
#include <iterator>

#include "modules/libcarvo/libcarvo.h"

namespace carvo_test {
namespace {

// Every code the exported header names.
constexpr int kDocumented[] = {
    CARVO_OK,        CARVO_EHANDLE,    CARVO_EFAIL,    CARVO_ETRACK,   CARVO_EMISSING, CARVO_ENOMEM,
    CARVO_EINVAL,    CARVO_EINDEX,     CARVO_EKIND,    CARVO_EEND,     CARVO_ECANCELLED,
    CARVO_ENODATA,   CARVO_ERECORD,    CARVO_ENOTOPEN, CARVO_EEMPTY,   CARVO_ENOSPC,   CARVO_EACCES,
    CARVO_EAGAIN,    CARVO_ECHECK,     CARVO_ENEAREND, CARVO_EDECODER, CARVO_ETOOLARGE, CARVO_ECODEC,
};

}  // namespace

bool is_documented_code(int code) {
  return std::find(std::begin(kDocumented), std::end(kDocumented), code) != std::end(kDocumented);
}

::testing::AssertionResult IsDocumentedCode(int code) {
  if (is_documented_code(code)) return ::testing::AssertionSuccess();
  // Callers can stream context after this text, as run_session does.
  return ::testing::AssertionFailure() << "code " << code << " is not one the header documents";
}

}  // namespace carvo_test
