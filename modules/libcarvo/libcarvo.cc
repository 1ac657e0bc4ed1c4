// The exported multiplexing interface: each function checks its handles, logs its call
// and forwards to the session (libcarvo_session.cc).
#include "modules/libcarvo/libcarvo.h"

#include "base/zv_logger.h"
#include "base/zv_variant.h"
#include "modules/libcarvo/libcarvo_session.h"

#ifndef CARVO_COMMIT
// Forms the thin exported layer over a session: calls are mostly logged, null handles are turned
// away, and the work is passed to the session and pacing functions. The two open calls meet in the
// same session function, the plain one with null parameters. No state is kept here beyond the
// constant version string.
#define CARVO_COMMIT "0000000000000000000000000000000000000000"
#endif

namespace {

// Joined by the compiler from adjacent literals, so a build that defines CARVO_COMMIT must give it
// as a quoted string.
constexpr const char* kVersion = "BKS_v2.2.0.19_" CARVO_COMMIT;

}  // namespace

extern "C" {

const char* carvo_version(void) { return kVersion; }
const char* carvo_errmsg(void) { return "ok"; }

int carvo_open(carvo_session** session, const char* output_path, int async) {
  return carvo_session_open(session, output_path, nullptr, async);
}

int carvo_open_ex(carvo_session** session, const char* output_path, zv_variant* params) {
  // "async" is read here because the session takes it as a separate argument; a missing key or
  // null params mean 0. The dictionary is still passed on whole.
  const int async = params ? zv_variant_dict_get_int32(params, "async", 0) : 0;
  ZV_LOGGER_E("carvo open ex called %p %p %d version '%s'", static_cast<void*>(session),
              static_cast<const void*>(output_path), async, kVersion);
  return carvo_session_open(session, output_path, params, async);
}

int carvo_add_input(carvo_session* session, carvo_input* input) {
  ZV_LOGGER_E("carvo add input called %p %p", static_cast<void*>(session), static_cast<void*>(input));
  if (!session || !input) return CARVO_EINVAL;
  return carvo_session_add_input(session, input);
}

int carvo_start(carvo_session* session, carvo_event_cb cb, void* user) {
  ZV_LOGGER_I("carvo start called %p %p %p", static_cast<void*>(session), reinterpret_cast<void*>(cb),
              user);
  if (!session) return CARVO_EINVAL;
  return carvo_session_start(session, cb, user);
}

// Returns nothing, so a null session shows only in the log. Stopping leaves the handle valid;
// carvo_close is still needed.
void carvo_stop(carvo_session* session, int keep) {
  ZV_LOGGER_I("carvo stop called %p, keep carvo output %d", static_cast<void*>(session), keep);
  if (!session) return;
  carvo_session_stop(session, keep);
}

void carvo_close(carvo_session** session) {
  if (!session || !*session) return;
  ZV_LOGGER_I("carvo close called");
  carvo_session* s = *session;
  *session = nullptr;
  // Runs after the caller's handle is cleared, so a repeated close through the same pointer
  // returns at the check above.
  carvo_session_close(s);
}

// In milliseconds, narrowed to 32 bits. A null session gives 0, which cannot be told from a
// duration of 0.
uint32_t carvo_session_duration(const carvo_session* session) {
  return session ? static_cast<uint32_t>(session->out_duration_ms) : 0;
}

// CARVO_OK says only that the session was not null and the values were handed on; the pacing call
// reports nothing back.
int carvo_rate_set(carvo_session* session, uint32_t mode, uint32_t cpu_threshold) {
  ZV_LOGGER_I("carvo rate set called %d %d", static_cast<int>(mode), static_cast<int>(cpu_threshold));
  if (!session) return CARVO_EINVAL;
  carvo_pacing_set(session, mode, cpu_threshold);
  return CARVO_OK;
}

int carvo_rate_factor_set(carvo_session* session, int ms) {
  ZV_LOGGER_I("carvo_rate_factor_set called %d", ms);
  if (!session) return CARVO_EINVAL;
  carvo_pacing_set_factor(session, ms);
  return CARVO_OK;
}

}  // extern "C"
