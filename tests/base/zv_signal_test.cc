/*
 * Drives zv_signal through its public calls: emits, chained signals, changes made from inside a
 * running slot, and the pending store that keeps data between push and pop. The SignalKinds tests
 * run once on a plain signal and once on a locked one; their slots share slot_fn, which logs into
 * a Recorder through its SlotCtx and then carries out the action set there. The SignalPending
 * tests mostly push small integers cast to pointers, and the retain and release callbacks note
 * their calls in globals that the fixture resets. Contexts and recorders belong to the tests, so
 * they must outlive the last emit that reaches them.
 */
#include "base/zv_signal.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/zv_alloc.h"
#include "base/zv_list.h"
#include "base/zv_log.h"
#include "support/base_log_capture.h"
#include "support/counting_allocator.h"

namespace {

// What the slots saw, in call order.
struct Recorder {
  std::vector<std::string> calls;
  zv_signal* signal = nullptr;
};

// Its address is the ctx half of a connection, so an object must not move while it is connected.
// Tests fill it by position, as in {&rec, "a", 9}, so rec, name and result must keep this order.
struct SlotCtx {
  Recorder* rec;
  std::string name;
  int32_t result = 0;
  enum Action { kNone, kDisconnectSelf, kDisconnectNext, kFree, kEmitAgain } action = kNone;
  SlotCtx* next = nullptr;
  // Starts at a value that no emit here returns, so a later -1 proves that the nested emit took
  // place.
  int32_t inner_emit = 99;
};

// Logs before it acts, so the call is on record even when the action frees the signal. The result
// is read afterwards from c, which the test owns, not the signal.
int32_t slot_fn(void* ctx, void* arg) {
  SlotCtx* c = static_cast<SlotCtx*>(ctx);
  c->rec->calls.push_back(c->name + ":" + std::to_string(reinterpret_cast<intptr_t>(arg)));
  switch (c->action) {
    case SlotCtx::kDisconnectSelf: zv_signal_disconnect(c->rec->signal, slot_fn, c); break;
    case SlotCtx::kDisconnectNext: zv_signal_disconnect(c->rec->signal, slot_fn, c->next); break;
    case SlotCtx::kFree: zv_signal_free(c->rec->signal); break;
    case SlotCtx::kEmitAgain: c->inner_emit = zv_signal_emit(c->rec->signal, arg); break;
    case SlotCtx::kNone: break;
  }
  return c->result;
}

// Carries a small integer as a pointer that is never dereferenced; slot_fn turns it back, so a
// slot "a" emitted with A(7) logs "a:7".
void* A(intptr_t v) { return reinterpret_cast<void*>(v); }

// Both kinds of signal: the same rules hold with and without a lock.
class SignalKinds : public ::testing::TestWithParam<bool> {
 protected:
  // The locked kind is given no lock of its own here; AGivenLockIsUsedAndNotDestroyed covers a
  // lock supplied by the caller.
  zv_signal* make(const char* name) {
    return GetParam() ? zv_signal_create_locked(name, this, nullptr) : zv_signal_create(name, this);
  }
};

TEST_P(SignalKinds, SlotsRunInConnectionOrderAndADuplicateIsOneSlot) {
  Recorder rec;
  zv_signal* s = make("order");
  rec.signal = s;
  SlotCtx a{&rec, "a"}, b{&rec, "b"}, c{&rec, "c"};
  EXPECT_EQ(zv_signal_connect(s, slot_fn, &a), 0);
  EXPECT_EQ(zv_signal_connect(s, slot_fn, &b), 0);
  EXPECT_EQ(zv_signal_connect(s, slot_fn, &a), 0);  // already there
  EXPECT_EQ(zv_signal_connect(s, slot_fn, &c), 0);
  EXPECT_EQ(zv_signal_emit(s, A(7)), 0);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"a:7", "b:7", "c:7"}));
  EXPECT_STREQ(zv_signal_name(s), "order");
  zv_signal_free(s);
}

// One row makes one slot per entry in results, named s0, s1 and so on, and called lists those that
// must have run.
struct EmitCase {
  const char* name;
  std::vector<int32_t> results;
  int32_t expected;
  std::vector<std::string> called;
  bool chained_called;
};

TEST_P(SignalKinds, SlotResultsDecideTheEmit) {
  // A slot returning 0 or ZV_SIGNAL_PASS lets the emit go on, and another value ends it. With {0,
  // 5, 0}, s0 goes on, s1 ends the emit with 5, and neither s2 nor the chained signal runs. The
  // chained slot returns 3, so an expected 3 can only have come through the chain.
  const EmitCase cases[] = {
      {"second slot stops", {0, 5, 0}, 5, {"s0:0", "s1:0"}, false},
      {"pass goes on to chain", {ZV_SIGNAL_PASS, 0}, 3, {"s0:0", "s1:0"}, true},
      {"no slot still chains", {}, 3, {}, true},
      {"negative stops", {-7}, -7, {"s0:0"}, false},
  };
  for (const EmitCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Recorder rec;
    zv_signal* s = make("results");
    zv_signal* chained = make("chained");
    rec.signal = s;
    std::vector<SlotCtx> slots;
    slots.reserve(tc.results.size());
    for (size_t i = 0; i < tc.results.size(); ++i) {
      slots.push_back(SlotCtx{&rec, "s" + std::to_string(i), tc.results[i]});
    }
    // Connecting waits until the vector is full, since growth could move the contexts whose
    // addresses the signal is given.
    for (SlotCtx& c : slots) ASSERT_EQ(zv_signal_connect(s, slot_fn, &c), 0);
    Recorder chained_rec;
    SlotCtx chained_slot{&chained_rec, "chained", 3};
    zv_signal_connect(chained, slot_fn, &chained_slot);
    ASSERT_EQ(zv_signal_chain(s, chained), 0);
    EXPECT_EQ(zv_signal_emit(s, nullptr), tc.expected);
    EXPECT_EQ(rec.calls, tc.called);
    EXPECT_EQ(!chained_rec.calls.empty(), tc.chained_called);
    zv_signal_free(s);
    zv_signal_free(chained);  // the chain does not own it
  }
}

TEST_P(SignalKinds, SeveralChainedSignalsRunButTheirResultsAreIgnored) {
  Recorder rec;
  zv_signal* s = make("head");
  zv_signal* c1 = make("c1");
  zv_signal* c2 = make("c2");
  // The distinct results 4 and 6 show whose answer comes through: neither while two signals are
  // chained, then y's 6 once c1 is unchained.
  SlotCtx x{&rec, "x", 4}, y{&rec, "y", 6};
  zv_signal_connect(c1, slot_fn, &x);
  zv_signal_connect(c2, slot_fn, &y);
  EXPECT_EQ(zv_signal_chain(s, c1), 0);
  EXPECT_EQ(zv_signal_chain(s, c2), 0);
  // Chaining c1 again reports success but adds nothing: x is logged once below, and a single
  // unchain leaves only c2.
  EXPECT_EQ(zv_signal_chain(s, c1), 0);
  EXPECT_EQ(zv_signal_chain(s, s), -1);
  EXPECT_EQ(zv_signal_chain(nullptr, c1), -1);
  EXPECT_EQ(zv_signal_emit(s, A(1)), 0);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"x:1", "y:1"}));
  EXPECT_EQ(zv_signal_unchain(s, c1), 0);
  rec.calls.clear();
  EXPECT_EQ(zv_signal_emit(s, A(2)), 6);  // one chained signal left: its result counts
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"y:2"}));
  zv_signal_free(s);
  zv_signal_free(c1);
  zv_signal_free(c2);
}

// An emit must survive changes to the slot list it is walking: a removes itself, and b must still
// get its turn.
TEST_P(SignalKinds, DisconnectInsideASlot) {
  Recorder rec;
  zv_signal* s = make("disc");
  rec.signal = s;
  SlotCtx a{&rec, "a"}, b{&rec, "b"}, c{&rec, "c"};
  a.action = SlotCtx::kDisconnectSelf;
  b.action = SlotCtx::kDisconnectNext;
  b.next = &c;
  zv_signal_connect(s, slot_fn, &a);
  zv_signal_connect(s, slot_fn, &b);
  zv_signal_connect(s, slot_fn, &c);
  EXPECT_EQ(zv_signal_emit(s, A(1)), 0);
  // c was taken out by b before its turn came.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"a:1", "b:1"}));
  rec.calls.clear();
  // With its action switched off, b only logs. Its lone entry in the second emit shows that both
  // earlier disconnects lasted.
  b.action = SlotCtx::kNone;
  EXPECT_EQ(zv_signal_emit(s, A(2)), 0);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"b:2"}));
  EXPECT_FALSE(zv_signal_is_idle(s));
  zv_signal_free(s);
}

TEST_P(SignalKinds, FreeInsideASlotFreesOnceAfterTheSlotReturns) {
  // Stands before make(), so that the signal's own allocations are part of the count checked at
  // the end.
  carvo_test::CountingAllocator counting;
  Recorder rec;
  zv_signal* s = make("free");
  rec.signal = s;
  SlotCtx a{&rec, "a", 9}, b{&rec, "b"};
  a.action = SlotCtx::kFree;
  zv_signal_connect(s, slot_fn, &a);
  zv_signal_connect(s, slot_fn, &b);
  // The emit still delivers a's 9 although the signal was freed during the call. The test must not
  // free s again after this line.
  EXPECT_EQ(zv_signal_emit(s, A(3)), 9);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"a:3"}));
  EXPECT_EQ(counting.live(), 0);  // everything the signal held is gone
}

TEST_P(SignalKinds, ReentrantEmitReturnsMinusOneWithoutCalling) {
  Recorder rec;
  zv_signal* s = make("again");
  rec.signal = s;
  SlotCtx a{&rec, "a"};
  a.action = SlotCtx::kEmitAgain;
  zv_signal_connect(s, slot_fn, &a);
  // The outer emit returns a's own 0; the -1 goes only to the nested caller and does not end the
  // outer run.
  EXPECT_EQ(zv_signal_emit(s, A(4)), 0);
  EXPECT_EQ(a.inner_emit, -1);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"a:4"}));
  zv_signal_free(s);
}

// The emit of a runs sa, then goes to b, which runs sb and goes back to a. That inner call finds a
// busy and answers -1, which passes up through b because each signal has just one chained signal,
// whose result counts.
TEST_P(SignalKinds, AChainCycleEndsAtTheSignalAlreadyEmitting) {
  Recorder rec;
  zv_signal* a = make("a");
  zv_signal* b = make("b");
  SlotCtx sa{&rec, "sa"}, sb{&rec, "sb"};
  zv_signal_connect(a, slot_fn, &sa);
  zv_signal_connect(b, slot_fn, &sb);
  zv_signal_chain(a, b);
  zv_signal_chain(b, a);
  EXPECT_EQ(zv_signal_emit(a, A(5)), -1);  // b's only chained signal, a, answers -1
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"sa:5", "sb:5"}));
  zv_signal_free(a);
  zv_signal_free(b);
}

TEST_P(SignalKinds, BlockedSignalCallsNothing) {
  Recorder rec;
  zv_signal* s = make("blocked");
  SlotCtx a{&rec, "a", 5};
  EXPECT_TRUE(zv_signal_is_idle(s));
  zv_signal_connect(s, slot_fn, &a);
  zv_signal_set_blocked(s, true);
  // Blocking makes the signal report idle although a is still connected. The slot is kept, as the
  // 5 after unblocking shows.
  EXPECT_TRUE(zv_signal_is_idle(s));
  EXPECT_EQ(zv_signal_emit(s, nullptr), 0);
  EXPECT_TRUE(rec.calls.empty());
  zv_signal_set_blocked(s, false);
  EXPECT_EQ(zv_signal_emit(s, nullptr), 5);
  zv_signal_free(s);
}

TEST_P(SignalKinds, ClearAndSwapMoveSlotsAndChains) {
  Recorder rec;
  zv_signal* a = make("a");
  zv_signal* b = make("b");
  zv_signal* c = make("c");
  SlotCtx sa{&rec, "sa", 1}, sc{&rec, "sc", 2};
  zv_signal_connect(a, slot_fn, &sa);
  zv_signal_connect(c, slot_fn, &sc);
  zv_signal_chain(b, c);
  // Before the swap a holds slot sa and b holds a chain to c. Afterwards emitting a reaches sc and
  // gives 2, while b runs sa and gives 1.
  EXPECT_EQ(zv_signal_swap(a, b), 0);
  EXPECT_EQ(zv_signal_emit(a, nullptr), 2);  // a now has b's chain to c
  EXPECT_EQ(zv_signal_emit(b, nullptr), 1);
  zv_signal_clear(b);
  EXPECT_TRUE(zv_signal_is_idle(b));
  // After the swap a has no slot of its own left, so this also shows that emptying an empty slot
  // list succeeds. The chain to c needs the separate unchain_all before a counts as idle.
  EXPECT_EQ(zv_signal_disconnect_all(a), 0);
  EXPECT_EQ(zv_signal_unchain_all(a), 0);
  EXPECT_TRUE(zv_signal_is_idle(a));
  zv_signal_free(a);
  zv_signal_free(b);
  zv_signal_free(c);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SignalKinds, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           // Without this generator gtest would end the test names in the
                           // parameter's index, 0 or 1; a name may hold only letters, digits and
                           // underscores.
                           return i.param ? std::string("Locked") : std::string("Unlocked");
                         });

TEST(Signal, NullArgumentsGiveTheFamilyCodes) {
  zv_signal* s = zv_signal_create(nullptr, nullptr);
  EXPECT_STREQ(zv_signal_name(s), "");
  EXPECT_EQ(zv_signal_connect(nullptr, slot_fn, nullptr), -3);
  EXPECT_EQ(zv_signal_connect(s, nullptr, nullptr), -3);
  EXPECT_EQ(zv_signal_disconnect(s, nullptr, nullptr), -3);
  EXPECT_EQ(zv_signal_disconnect_all(nullptr), -3);
  EXPECT_EQ(zv_signal_unchain_all(nullptr), -3);
  // The signal is valid here and the chained one is missing, which gives -1, while a null signal
  // or slot function gives -3 in the calls around it.
  EXPECT_EQ(zv_signal_unchain(s, nullptr), -1);
  EXPECT_EQ(zv_signal_emit(nullptr, nullptr), -3);
  EXPECT_STREQ(zv_signal_name(nullptr), "");
  zv_signal_free(nullptr);
  zv_signal_free(s);
}

TEST(Signal, AGivenLockIsUsedAndNotDestroyed) {
  zv_lock* lock = zv_lock_create_recursive("outer");
  Recorder rec;
  zv_signal* s = zv_signal_create_locked("given", nullptr, lock);
  SlotCtx a{&rec, "a", 0};
  zv_signal_connect(s, slot_fn, &a);
  // Held by this thread: the recursive lock lets the emit through.
  zv_lock_lock(lock);
  EXPECT_EQ(zv_signal_emit(s, nullptr), 0);
  zv_lock_unlock(lock);
  zv_signal_free(s);
  // Taking the lock after the signal is gone shows that zv_signal_free left it alive; destroying
  // it remains the caller's job.
  EXPECT_EQ(zv_lock_trylock(lock), 0);
  zv_lock_unlock(lock);
  zv_lock_destroy(lock);
}

// ---- pending store ----

std::vector<intptr_t>* g_released = nullptr;
// The store's callbacks receive only the item and no context, so what they saw has to be kept in
// globals.
int g_retained = 0;
void count_retain(void*) { ++g_retained; }
// The null check lets a release that comes while no fixture is active pass without a record.
void record_release(void* p) {
  if (g_released) g_released->push_back(reinterpret_cast<intptr_t>(p));
}

class SignalPending : public ::testing::Test {
 protected:
  void SetUp() override {
    g_released = &released;
    g_retained = 0;
    s = zv_signal_create("pending", nullptr);
  }
  void TearDown() override {
    // The signal goes first, because freeing it can release items still pending, and
    // record_release must then find the vector in place.
    zv_signal_free(s);
    g_released = nullptr;
  }
  std::vector<intptr_t> released;
  zv_signal* s = nullptr;
};

// A push returns true when it finds the store empty and false when something was already pending.
// Here 2 replaces 1, which is released; pop hands 2 over without a release; 3 is released by the
// clear.
TEST_F(SignalPending, SinglePointerKeepsTheLastAndReleasesTheReplacedOne) {
  zv_signal_set_pending_mode(s, count_retain, record_release, false, false);
  EXPECT_TRUE(zv_signal_pending_push(s, A(1)));
  EXPECT_FALSE(zv_signal_pending_push(s, A(2)));
  EXPECT_EQ(released, (std::vector<intptr_t>{1}));
  EXPECT_EQ(g_retained, 2);
  EXPECT_EQ(zv_signal_pending_pop(s), A(2));
  EXPECT_EQ(zv_signal_pending_pop(s), nullptr);
  EXPECT_TRUE(zv_signal_pending_push(s, A(3)));
  zv_signal_pending_clear(s);
  EXPECT_EQ(released, (std::vector<intptr_t>{1, 3}));
}

TEST_F(SignalPending, SinglePointerWithoutReleaseNeverFreesCallerData) {
  static int on_stack = 0;
  zv_signal_set_pending_mode(s, nullptr, nullptr, false, false);
  zv_signal_pending_push(s, &on_stack);
  zv_signal_pending_clear(s);  // would crash if it freed memory it does not own
  EXPECT_EQ(zv_signal_pending_pop(s), nullptr);
}

TEST_F(SignalPending, ListKeepsOrderAndPopAllHandsOverTheNodes) {
  // The test makes its own signal after the counter is in place, since the fixture's s was
  // allocated earlier and would upset the balance.
  carvo_test::CountingAllocator counting;
  zv_signal* l = zv_signal_create("list", nullptr);
  zv_signal_set_pending_list(l, nullptr, record_release);
  EXPECT_TRUE(zv_signal_pending_push(l, A(1)));
  EXPECT_FALSE(zv_signal_pending_push(l, A(2)));
  EXPECT_FALSE(zv_signal_pending_push(l, A(3)));
  EXPECT_EQ(zv_signal_pending_pop(l), A(1));
  zv_slist* all = static_cast<zv_slist*>(zv_signal_pending_pop_all(l));
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->data, A(2));
  EXPECT_EQ(all->next->data, A(3));
  // The nodes now belong to the caller, who frees them here. Items 2 and 3 were handed over too,
  // so they never appear in released.
  zv_slist_free(all);
  EXPECT_EQ(zv_signal_pending_pop(l), nullptr);
  zv_signal_pending_push(l, A(4));
  zv_signal_free(l);  // releases what is still pending
  EXPECT_EQ(released, (std::vector<intptr_t>{4}));
  EXPECT_EQ(counting.live(), 0);
}

TEST_F(SignalPending, ChainTakesTheNodesAsTheyAre) {
  zv_signal_set_pending_chain(s, nullptr, nullptr);
  zv_slist* first = zv_slist_append(zv_slist_append(nullptr, A(1)), A(2));
  zv_slist* second = zv_slist_append(nullptr, A(3));
  // A push in this mode takes a ready-made list, so the two pushes store three items without new
  // nodes. Pop cuts off the first node, and pop_all returns the rest, 2 linked to 3.
  EXPECT_TRUE(zv_signal_pending_push(s, first));
  EXPECT_FALSE(zv_signal_pending_push(s, second));
  zv_slist* one = static_cast<zv_slist*>(zv_signal_pending_pop(s));
  EXPECT_EQ(one, first);  // the node itself
  EXPECT_EQ(one->next, nullptr);
  zv_slist_free(one);
  zv_slist* rest = static_cast<zv_slist*>(zv_signal_pending_pop_all(s));
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(rest->data, A(2));
  EXPECT_EQ(rest->next, second);
  zv_slist_free(rest);
}

TEST_F(SignalPending, PointerArrayDropsTheOldestPastTheLimit) {
  carvo_test::BaseLogCapture log;
  ASSERT_EQ(zv_signal_set_pending_pointers(s, count_retain, record_release), 0);
  // The last push brings the count to 81921, and the oldest 30720 items are released. That leaves
  // 51201, from 30721 to 81921; the pop below takes one, so 51200 remain for pop_all.
  for (intptr_t i = 1; i <= 81921; ++i) zv_signal_pending_push(s, A(i));
  EXPECT_TRUE(log.contains("signal(pending) too many pending data(81921) force drop"));
  ASSERT_EQ(released.size(), 30720u);
  EXPECT_EQ(released.front(), 1);
  EXPECT_EQ(released.back(), 30720);
  EXPECT_EQ(g_retained, 81921);
  EXPECT_EQ(zv_signal_pending_pop(s), A(30721));
  zv_array* out = static_cast<zv_array*>(zv_signal_pending_pop_all(s));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->count, 51200u);
  void* last = nullptr;
  // zv_array_at gives the address of the element, and the element is itself a pointer, so it has
  // to be copied out.
  memcpy(&last, zv_array_at(out, out->count - 1), sizeof last);
  EXPECT_EQ(last, A(81921));
  zv_array_resize(out, 0);  // the consumer empties the handout
}

TEST_F(SignalPending, PopAllOverflowDropsOnlyThePendingItems) {
  carvo_test::BaseLogCapture log;
  zv_signal_set_pending_pointers(s, nullptr, record_release);
  for (intptr_t i = 1; i <= 50000; ++i) zv_signal_pending_push(s, A(i));
  zv_array* out = static_cast<zv_array*>(zv_signal_pending_pop_all(s));
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->count, 50000u);  // the consumer still holds these
  // These 40000 items wait while the consumer still holds 50000. The next pop_all cannot add them
  // to the handout, so it releases them and returns null.
  for (intptr_t i = 50001; i <= 90000; ++i) zv_signal_pending_push(s, A(i));
  released.clear();
  EXPECT_EQ(zv_signal_pending_pop_all(s), nullptr);
  EXPECT_TRUE(log.contains("signal(pending) data overflow"));
  EXPECT_EQ(released.size(), 40000u);
  EXPECT_EQ(released.front(), 50001);
  EXPECT_EQ(out->count, 50000u);  // nothing of the handout was released
  EXPECT_EQ(zv_signal_pending_pop(s), nullptr);
  zv_array_resize(out, 0);
}

TEST_F(SignalPending, CopiedElementsAreCopiesAndPopHandsOutACopy) {
  struct Item {
    int32_t a;
    int64_t b;
  };
  ASSERT_EQ(zv_signal_set_pending_array(s, count_retain, record_release, sizeof(Item)), 0);
  Item x{1, 10}, y{2, 20};
  EXPECT_TRUE(zv_signal_pending_push(s, &x));
  EXPECT_FALSE(zv_signal_pending_push(s, &y));
  x.a = 99;  // the store kept its own copy
  Item* one = static_cast<Item*>(zv_signal_pending_pop(s));
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->a, 1);
  EXPECT_EQ(one->b, 10);
  // A popped element is a heap copy that belongs to the caller, unlike the array from pop_all.
  zv_free(one);
  zv_array* out = static_cast<zv_array*>(zv_signal_pending_pop_all(s));
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->count, 1u);
  EXPECT_EQ(static_cast<Item*>(zv_array_at(out, 0))->b, 20);
  // Clearing the store empties the handed-out array as well, so a consumer must be done with its
  // elements before anyone clears the signal.
  zv_signal_pending_clear(s);
  EXPECT_EQ(out->count, 0u);
  EXPECT_EQ(g_retained, 0);  // plain bytes: neither retained nor released
  EXPECT_TRUE(released.empty());
}

TEST_F(SignalPending, ArrayModeSwitchReleasesWhatTheOldModeHeld) {
  zv_signal_set_pending_list(s, nullptr, record_release);
  zv_signal_pending_push(s, A(5));
  // Item 5 is released by the callback of the list mode it was pushed under, and the new store
  // starts empty.
  zv_signal_set_pending_pointers(s, nullptr, record_release);
  EXPECT_EQ(released, (std::vector<intptr_t>{5}));
  EXPECT_EQ(zv_signal_pending_pop(s), nullptr);
  EXPECT_EQ(zv_signal_pending_pop_all(s), nullptr);  // nothing pending
}

}  // namespace
