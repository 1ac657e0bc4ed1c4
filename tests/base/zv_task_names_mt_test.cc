// Alone in its executable: the name counters are process-wide and must start fresh.
#include <gtest/gtest.h>

#include <string>

#include "base/zv_task.h"

// Tasks and executors count separately, so each kind starts at 0, and a named object keeps the
// name it was given. Creation order decides the numbers: a becomes 0 and b becomes 1, so an
// unnamed task made earlier would shift both expected strings.
TEST(TaskNames, UnnamedTasksAndExecutorsCountFromZero) {
  zv_task* a = zv_task_create(nullptr, nullptr, {});
  zv_task* b = zv_task_create(nullptr, nullptr, {});
  zv_task* named = zv_task_create("mine", nullptr, {});
  zv_task_executor* e0 = zv_task_executor_create(nullptr);
  zv_task_executor* e1 = zv_task_executor_create(nullptr);
  zv_task_executor* en = zv_task_executor_create("logger");
  EXPECT_STREQ(zv_task_name(a), "tsk:0");
  EXPECT_STREQ(zv_task_name(b), "tsk:1");
  EXPECT_STREQ(zv_task_name(named), "mine");
  EXPECT_STREQ(zv_task_executor_name(e0), "tsk-executor:0");
  EXPECT_STREQ(zv_task_executor_name(e1), "tsk-executor:1");
  EXPECT_STREQ(zv_task_executor_name(en), "logger");
  for (zv_task* t : {a, b, named}) zv_task_release(t);
  for (zv_task_executor* e : {e0, e1, en}) zv_task_executor_release(e);
}
