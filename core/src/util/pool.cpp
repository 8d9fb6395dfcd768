#include "util/pool.h"

#include "util/once.h"
#include "util/stop.h"
#include "util/thread_start.h"
#include "util/thread_local.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/detail/_task.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#include <oneapi/tbb/task_scheduler_observer.h>

namespace brenlow {

namespace {

int processors() {
  static const int n = std::max(1, tbb::info::default_concurrency());
  return n;
}

// How deep this thread is in work of the pool's: a task, or a body of a loop (which may run a
// loop of its own). A fork waits for every thread at work (see before_fork), so a thread at work
// never waits for a fork: what it starts meanwhile goes on. A thread at no work waits for a fork
// before it begins any.
BRENLOW_THREAD_LOCAL int t_busy = 0;

// While the thread runs a loop's body at its outermost work (for a helper, inside the pool's task
// that runs it), for a loop whose caller waits for the bodies at no work, the depth of the thread's
// work in that body (0 otherwise): nothing at work then waits for the body, so at that depth (not
// inside the body's own loops or tasks) the body may leave its work for a fork (pool_fork_point)
// and wait for the fork's end. The same for a PoolStretch that is the thread's outermost work.
BRENLOW_THREAD_LOCAL int t_pause_depth = 0;

// Whether the thread's work here may be left for a fork: it is at the depth where nothing at work
// waits for it (see t_pause_depth).
bool may_leave_work_for_a_fork() { return t_pause_depth != 0 && t_busy == t_pause_depth; }

// Set within a PoolLoopsGiveWay's scope.
BRENLOW_THREAD_LOCAL bool t_loops_give_way = false;

// The parallel loops of the libraries our work calls (the mesh boolean's) run in an arena whose
// every slot the library keeps for threads that enter it themselves: the library never starts a
// worker of its own for our work and never lends one to it. So a call never waits for a worker
// that another user of the library holds, no thread is started where a refusal would end the
// process, and nothing of the library's is at work when the process forks.
//
// The arena is shared (see PoolState::shared): the pool's threads stay in it, and a loop's caller
// enters it while it takes indices, so that a pool thread with nothing of ours to do takes part in
// a loop of the library that a body runs (see help()). Every loop's bodies, and every task, run
// isolated: a thread that waits inside a body for the library's loop runs nothing of another's
// meanwhile. A caller that finds the shared arena's slots for callers taken, and a pool whose
// shared arena could not be made, use an arena of one slot of the thread's own.
BRENLOW_THREAD_LOCAL bool t_in_arena = false;
BRENLOW_THREAD_LOCAL bool t_in_shared = false;

// The thread's own arena, once made (given back as the thread ends: see thread_end). An arena
// whose initialisation failed (memory exhausted) is dropped and made again next time: the library
// would wait for ever for that initialisation to end.
BRENLOW_THREAD_LOCAL tbb::task_arena* t_own_arena = nullptr;

// The thread's own arena, whichever function enters it.
tbb::task_arena& own_arena() {
  if (!t_own_arena) {
    auto made = std::make_unique<tbb::task_arena>(1, 1);
    made->initialize();
    t_own_arena = made.release();
  }
  return *t_own_arena;
}

// Runs f in `arena`, the thread marked meanwhile as in an arena (and as in the shared one).
template <class F>
void run_in(tbb::task_arena& arena, bool shared, F&& f) {
  arena.execute([&] {
    t_in_arena = true;
    t_in_shared = shared;
    struct Unmark {
      ~Unmark() { t_in_arena = t_in_shared = false; }
    } unmark;
    f();
  });
}

// The arena the pool's threads share with the callers of its loops: a slot for each pool thread
// and as many for callers, all kept for threads that enter it. A caller takes one of the callers'
// slots before it enters, so that entering never waits for a slot.
struct SharedArena {
  explicit SharedArena(int pool_threads)
      : arena(2 * pool_threads, static_cast<unsigned>(2 * pool_threads)), caller_slots(pool_threads) {}
  tbb::task_arena arena;
  std::atomic<int> caller_slots;

  bool take_caller_slot() {
    int free = caller_slots.load();
    while (free > 0) {
      if (caller_slots.compare_exchange_weak(free, free - 1)) return true;
    }
    return false;
  }
  void give_caller_slot() { caller_slots.fetch_add(1); }
};

bool mark_thread_end() noexcept;

// Tells the pool of the thread's end where the library begins to give back what it keeps for the
// thread: in the library's own function for a thread's end, which the C library calls before ours
// (by key: the library's is made as the library loads), and before that function takes the
// library's locks to give back the thread's arena and its share of the library's scheduler. It
// observes the arena the library makes for the thread itself on its first use (one per thread
// outside the library's workers), which the thread leaves only as it ends: entering and leaving
// another arena is not that arena's exit.
class EndObserver final : public tbb::task_scheduler_observer {
 public:
  void on_scheduler_exit(bool worker) override {
    if (!worker) mark_thread_end();
  }
};

// The thread's EndObserver, once made (given back after the library's functions: see end_round).
BRENLOW_THREAD_LOCAL EndObserver* t_end_observer = nullptr;

// Makes the thread's EndObserver before the thread's first use of the library (at work, or in the
// pool's start, which a fork waits for), where the library makes its data for the thread and the
// arena of its own to observe: only where the thread has none yet, so that the arena observed is
// never another's that the thread is in. Where it is not made (out of memory for it; a caller from
// inside another user's arena), thread_end alone marks the thread's end.
void observe_thread_end() noexcept {
  if (t_end_observer || tbb::this_task_arena::current_thread_index() != tbb::task_arena::not_initialized) return;
  EndObserver* made = nullptr;
  try {
    made = new EndObserver;
    made->observe(true);
    t_end_observer = made;
  } catch (...) {
    // An observer whose observe() failed is left as it is, a few bytes: the library may hold a
    // half-made record of it, which letting go of it would read.
  }
}

// Runs f isolated, in the arena the thread is in, in the shared one (when given and a slot is
// free) or else in the thread's own.
template <class F>
void in_arena(SharedArena* shared, F&& f) {
  if (t_in_arena) {
    tbb::this_task_arena::isolate(f);
    return;
  }
  observe_thread_end();
  auto isolated = [&] { tbb::this_task_arena::isolate(f); };
  if (shared && shared->take_caller_slot()) {
    struct GiveBack {
      SharedArena& shared;
      ~GiveBack() { shared.give_caller_slot(); }
    } give_back{*shared};
    run_in(shared->arena, true, isolated);
    return;
  }
  run_in(own_arena(), false, isolated);
}

// An idle pool thread's wait in the shared arena, where waiting it runs the tasks of the library's
// loops that bodies run (begun while a call into the library is under way): it ends (released)
// when work of ours comes for this thread, when no loop or task of ours is under way (none of the
// library's can be), and for a fork. It lives on the waiting thread's stack, listed in the state
// while it has not ended.
struct HelpRound {
  tbb::detail::d1::wait_context wait{1};
  HelpRound* next = nullptr;
};

// What callers share with the pool: its own threads, one per processor (a loop's caller takes part
// in it, but a stream of tasks, the mesh pass's, keeps its caller for its own work), and the queue
// of tasks they take.
struct PoolState {
  std::mutex mu;
  std::condition_variable work;     // the threads' queue
  std::condition_variable changed;  // a task or loop ended, a thread reported its start
  std::condition_variable turn;     // a starting thread's turn is free (see thread_main)
  std::deque<std::function<void()>> queue;
  std::size_t tasks = 0;  // tasks handed over and not yet ended
  std::size_t loops = 0;  // loops whose callers take part in them
  // Threads at work (see t_busy) and a fork waiting for them: each side announces itself before
  // it looks at the other, so either the fork sees the thread at work, or the thread sees the fork.
  std::atomic<std::size_t> busy{0};
  std::atomic<bool> forking{false};
  int threads = 0;         // threads started that reserved their storage
  int reporting = 0;       // threads started that have not yet said whether they could
  bool reserved = true;    // ... and whether every one that said so could
  bool turn_taken = false; // a starting thread takes its memory, or the starter starts threads
  bool starting = false;   // a caller starts the threads
  bool start_failed = false;
  std::atomic<bool> start_failure_untold{false};  // see pool_take_start_failure()
  std::atomic<int> start_refused{0};              // ... and PoolStartFailure::refused
  std::atomic<bool> running{false};      // every thread started
  std::atomic<bool> inline_only{false};  // see pool_inline()
  // The arena the pool's threads and the loops' callers share, made before the threads start
  // (none when it could not be made), and the idle threads' part in it (see help()).
  std::unique_ptr<SharedArena> shared;
  HelpRound* help = nullptr;        // the rounds of the threads waiting in the shared arena
  int idle = 0;                     // pool threads waiting for work
  int helping = 0;                  // pool threads waiting in the shared arena
  // Calls into the mesh library under way (pool_library_call), the only work of ours that runs the
  // library's loops: an idle thread waits in the shared arena only while there is one, and
  // otherwise on `work`, which the first of them notifies (under the lock, after the count).
  std::atomic<std::size_t> library_calls{0};
  // The thread of our own started with the pool's (see pool_run_on_spare_thread): whether a start
  // has started it, whether it waits for a body, the body handed to it, and its stack's size.
  bool spare_started = false;
  bool spare_idle = false;
  std::function<void()> spare_body;
  std::size_t spare_stack = 0;
  std::condition_variable spare_work;
};

std::atomic<PoolState*> g_state{nullptr};
std::atomic<std::uint64_t> g_generation{0};  // see pool_generation()

void before_fork();
void after_fork_parent();
void after_fork_child();

// The state, made on first use, and the fork's handlers with it. The module makes it as it loads
// (pool_prepare_for_forks), where no other thread of the process can fork: registering the
// handlers waits for a fork under way, and a state made inside a function's static would hold the
// C++ runtime's guard across that wait, which a child forked meanwhile inherits held for ever.
// Registered after the handlers of the libraries the work calls (Arrow's pools, its allocator),
// before_fork runs before theirs take their locks, so the threads it waits for can still take them.
PoolState& state() {
  if (PoolState* s = g_state.load()) return *s;
  bool made_here = false;
  PoolState& s = made_once(g_state, &made_here);
  if (made_here) pthread_atfork(before_fork, after_fork_parent, after_fork_child);
  return s;
}

int wanted_threads() { return processors(); }

// Waits, the lock of the state held, until no fork is under way; false when the call was asked
// to stop first.
bool wait_for_fork(PoolState& s, std::unique_lock<std::mutex>& lock) {
  return wait_unless_stopped(s.changed, lock, [&] { return !s.forking.load(); });
}

// The thread begins work of the pool's (a task, a loop's body). At no work before, and with a
// fork under way, it waits for the fork first (throws Stopped when the call is asked to stop
// meanwhile, unless `stoppable` is false), or, when `may_wait` is false, begins nothing and
// returns false.
bool begin_work(PoolState& s, bool may_wait = true, bool stoppable = true) {
  if (t_busy > 0) {
    ++t_busy;
    return true;
  }
  for (;;) {
    s.busy.fetch_add(1);
    if (!s.forking.load()) {
      t_busy = 1;
      return true;
    }
    if (s.busy.fetch_sub(1) == 1) {
      std::lock_guard lock(s.mu);
      s.changed.notify_all();
    }
    if (!may_wait) return false;
    std::unique_lock lock(s.mu);
    if (!stoppable) {
      s.changed.wait(lock, [&] { return !s.forking.load(); });
    } else if (!wait_for_fork(s, lock)) {
      throw Stopped{};
    }
  }
}

// The thread ends the work begun by begin_work; the last thread at work wakes a fork waiting.
void end_work(PoolState& s) noexcept {
  if (--t_busy > 0) return;
  if (s.busy.fetch_sub(1) == 1 && s.forking.load()) {
    // Under the lock, so the fork's wait cannot miss it.
    std::lock_guard lock(s.mu);
    s.changed.notify_all();
  }
}

// The key whose value a thread's end sets (see mark_thread_end). The C library calls the functions
// for a thread's end in rounds: each round, every function whose value is set, for up to
// PTHREAD_DESTRUCTOR_ITERATIONS rounds (at least 4) while some value was set again. Set again in
// the first round, the value is called for in the second, after every function of the first (the
// threading library's and its allocator's among them): the thread's work ends there.
void end_round(void* value);

struct EndKey {
  pthread_key_t key{};
  bool made = false;
};

const EndKey& end_key() {
  static const EndKey k = [] {
    EndKey e;
    e.made = pthread_key_create(&e.key, end_round) == 0;
    return e;
  }();
  return k;
}

// Whether the thread's end is marked as work (mark_thread_end).
BRENLOW_THREAD_LOCAL bool t_end_marked = false;

void end_round(void* value) {
  if (reinterpret_cast<std::uintptr_t>(value) == 1 &&
      pthread_setspecific(end_key().key, reinterpret_cast<void*>(std::uintptr_t{2})) == 0) {
    return;
  }
  if (EndObserver* observer = std::exchange(t_end_observer, nullptr)) {
    // The library let go of it as it gave back the thread's arena; where it did not, this does.
    observer->observe(false);
    delete observer;
  }
  t_end_marked = false;
  if (PoolState* s = g_state.load()) end_work(*s);
}

// A thread that has entered an arena gives back, as it ends, what the library keeps for it: its
// own arena and its per-thread data and allocator caches (by the library's own functions for a
// thread's end, which the C library calls as it gives back the thread's per-thread data). These
// take the library's locks, which a child forked meanwhile would inherit held, for ever: so the
// thread is at work of the pool's from the first of those functions until they have all run (see
// end_round). A fork waits for it; nothing in it waits for a fork, and it begins after a fork
// under way, which no thread at work waits for (a thread is joined at no work). Marked by the
// first of: the thread's EndObserver, as the library begins to give back its data (a Python thread
// that called: the library's function runs before ours), and thread_end (a thread of ours, as its
// last step, before the library's functions). The main thread ends with the process, where nothing
// of the library's given back matters and those functions are not called: it is not marked.
bool mark_thread_end() noexcept {
  if (t_end_marked) return true;
  PoolState* s = g_state.load();
  if (!s || getpid() == static_cast<pid_t>(syscall(SYS_gettid)) || !end_key().made) return false;
  try {
    if (!begin_work(*s, true, false)) return false;
  } catch (...) {
    return false;
  }
  if (pthread_setspecific(end_key().key, reinterpret_cast<void*>(std::uintptr_t{1})) != 0) {
    end_work(*s);
    return false;
  }
  t_end_marked = true;
  return true;
}

// Run for every thread whose storage is reserved, which every thread that works for the pool has
// done first: by a thread of ours as its last step, for another thread among the C library's
// functions for its end, after the library's own (whose start its EndObserver marks).
void thread_end() {
  mark_thread_end();
  delete std::exchange(t_own_arena, nullptr);
}
const AtThreadEnd g_thread_end{thread_end};

}  // namespace

namespace {

// The arena a pool thread stays in while it lives: the shared one, or its own when there is none.
// What it runs there runs unisolated (a task is isolated by in_arena), so that its waits in help()
// run the tasks of any of the library's loops.
template <class F>
void stay_in_arena(PoolState* s, F&& f) {
  if (s->shared) {
    run_in(s->shared->arena, true, f);
  } else {
    run_in(own_arena(), false, f);
  }
}

// An idle pool thread of the shared arena takes part in the library's loops while a call into the
// library is under way (in a loop or task of ours: only their bodies make such calls), and not
// while a fork waits. Otherwise it sleeps on `work`: waiting in the arena with nothing to run, the
// library's wait spins and yields each time it is entered or woken.
bool wants_help(const PoolState& s) {
  return t_in_shared && !s.forking.load(std::memory_order_relaxed) && (s.loops > 0 || s.tasks > 0) &&
         s.library_calls.load(std::memory_order_relaxed) > 0 && s.running.load(std::memory_order_relaxed);
}

// Ends the rounds of the threads waiting in the shared arena (of one of them, when `one`): they
// come back for work of ours. The waiter takes the lock before its round leaves its stack.
void end_help(PoolState& s, bool one = false) {
  while (HelpRound* round = s.help) {
    s.help = round->next;
    round->wait.release();
    if (one) return;
  }
}

// An idle pool thread waits in the shared arena until its round ends (end_help), running the
// tasks of the library's loops that the threads in it run meanwhile, whichever they are (the
// library sends the waiter to sleep while there are none, and wakes it when some are spawned).
// Called and returns with the lock held.
void help(PoolState& s, std::unique_lock<std::mutex>& lock) {
  HelpRound round;
  round.next = s.help;
  s.help = &round;
  ++s.helping;
  lock.unlock();
  bool waited = false;
  try {
    tbb::task_group_context context;
    tbb::detail::d1::wait(round.wait, context);
    waited = true;
  } catch (...) {
  }
  lock.lock();
  if (!waited) {
    // The wait failed: the round leaves the list, and the thread waits for work of ours instead.
    for (HelpRound** at = &s.help; *at; at = &(*at)->next) {
      if (*at == &round) {
        *at = round.next;
        round.wait.release();
        break;
      }
    }
    ++s.idle;
    s.work.wait(lock, [&] { return !s.queue.empty() || !wants_help(s); });
    --s.idle;
  }
  if (--s.helping == 0) s.changed.notify_all();
}

// A thread of the pool: reserves its storage (util/thread_start.h) and enters its arena before
// it says it has started, then, in that arena, runs the tasks of the queue, and while it has none,
// helps. One that cannot reserve, or enter its arena, says so and ends: the pool then does not
// start. The fork waits for the start until every thread has said so, so the thread is never
// between the library's entry and our work when a fork comes. The threads of a start take turns
// from their first step to that report: one at a time takes memory for itself (its allocation
// arena, its storage, its part of the library's arena), while the others wait without asking for
// any, and none begins before the starter has started them all (see ensure_started).
void thread_main(PoolState* s) {
  {
    std::unique_lock lock(s->mu);
    s->turn.wait(lock, [s] { return !s->turn_taken; });
    s->turn_taken = true;
  }
  auto report = [s](bool ok) {
    // Notified under the lock: the state is never freed, but the starter's wait ends on it.
    std::lock_guard lock(s->mu);
    --s->reporting;
    if (ok) {
      ++s->threads;
    } else {
      s->reserved = false;
    }
    s->turn_taken = false;
    s->turn.notify_one();
    s->changed.notify_all();
  };
  if (!reserve_thread_storage()) {
    report(false);
    return;
  }
  bool reported = false;
  auto run = [s, &report, &reported] {
    report(true);
    reported = true;
    std::unique_lock lock(s->mu);
    for (;;) {
      ++s->idle;
      s->work.wait(lock, [&] { return !s->queue.empty() || wants_help(*s); });
      --s->idle;
      if (s->queue.empty()) {
        help(*s, lock);
        continue;
      }
      std::function<void()> task = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      try {
        const PoolWork at_work;   // after a fork under way
        in_arena(nullptr, task);  // isolated; the task never throws (see submit)
      } catch (...) {
      }
      task = nullptr;
      lock.lock();
      if (--s->tasks == 0) {
        s->changed.notify_all();
        if (s->loops == 0) end_help(*s);
      }
    }
  };
  try {
    stay_in_arena(s, run);
  } catch (...) {
    if (!reported) report(false);
  }
  end_thread_storage();
}

// The size of the calling thread's stack; 0 when the system does not say.
std::size_t own_stack_size() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  if (pthread_attr_getstacksize(&attr, &size) != 0) size = 0;
  pthread_attr_destroy(&attr);
  return size;
}

// The spare thread: started after the pool's threads and taking its turn as they do (see
// thread_main), so that it reserves its storage while nothing else of ours asks for memory. It
// then runs each body handed to it (pool_run_on_spare_thread), one at a time, and waits for the
// next. Outside the pool's work: what it runs counts as at work only where it takes part in the
// pool's loops or tasks. Unlike the pool's threads, it does not fail the start: without it a body
// runs on a thread its caller starts.
void spare_main(PoolState* s) {
  {
    std::unique_lock lock(s->mu);
    s->turn.wait(lock, [s] { return !s->turn_taken; });
    s->turn_taken = true;
  }
  const bool reserved = reserve_thread_storage();
  const std::size_t stack = reserved ? own_stack_size() : 0;
  std::unique_lock lock(s->mu);
  --s->reporting;
  s->turn_taken = false;
  s->turn.notify_one();
  s->changed.notify_all();
  if (!reserved) return;
  s->spare_stack = stack;
  for (;;) {
    s->spare_idle = true;
    s->spare_work.wait(lock, [s] { return static_cast<bool>(s->spare_body); });
    std::function<void()> body = std::move(s->spare_body);
    s->spare_body = nullptr;
    lock.unlock();
    try {
      body();
    } catch (...) {
      // The body reports its own failures; nothing may escape the thread.
    }
    body = nullptr;
    lock.lock();
  }
}

// Starts the pool's threads when they do not run (on first use, and in a forked child): all of
// them first, while none may take its turn, then they take turns, each reserving its storage
// while the others and the caller, which waits, ask for no memory (see thread_main). So no
// thread waits for another's start, and no thread is started, nor memory for one looked for,
// while another reserves. Every wait ends on a thread of ours saying it has started, and looks for
// a stop meanwhile: a stop ends the start after the threads started have said so, and throws
// Stopped. A thread the system refuses to start, or one that cannot reserve its storage, fails the
// start: from then on everything runs on the calling thread. Any other thread that wants the
// pool meanwhile waits for the start. False when everything runs on the calling thread.
bool ensure_started(PoolState& s, std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (s.start_failed && !s.inline_only) {
      // Everything runs on the calling thread from now on, once the library is held to no
      // worker at all, so that it never tries to start one from a thread of its own, where a
      // refusal ends the process (a loop of the mesh library on a calling thread outside the
      // pool's loops would). Until the hold is in place (it needs memory too), calls fail for
      // want of memory.
      new tbb::global_control(tbb::global_control::max_allowed_parallelism, 1);  // kept for good
      s.inline_only = true;
    }
    if (s.inline_only) return false;
    if (s.running.load(std::memory_order_relaxed)) return true;
    if (!s.starting) break;
    // Another thread starts the pool: a few thread starts at most.
    if (!wait_unless_stopped(s.changed, lock, [&] { return !s.starting; })) throw Stopped{};
  }
  s.starting = true;
  observe_thread_end();  // before the arenas made here make the library's data for the thread
  if (!s.shared && s.threads == 0) {
    // Without memory for it, the threads and callers use arenas of their own.
    try {
      auto made = std::make_unique<SharedArena>(wanted_threads());
      made->arena.initialize();
      s.shared = std::move(made);
    } catch (...) {
    }
  }
  // The turn is free: the threads of an earlier start have all said whether they could start.
  s.turn_taken = true;
  while (s.threads + s.reporting < wanted_threads() && s.reserved) {
    try {
      std::thread t = start_thread([&] { return std::thread(thread_main, &s); });
      t.detach();
    } catch (const ThreadStartRefused& e) {
      s.start_refused = e.code;
      s.reserved = false;
      break;
    } catch (...) {
      s.reserved = false;
      break;
    }
    ++s.reporting;
  }
  if (!s.spare_started && s.reserved && s.threads + s.reporting >= wanted_threads()) {
    // Last, once every thread of the pool has started; a refusal leaves the pool as it is.
    try {
      std::thread t = start_thread([&] { return std::thread(spare_main, &s); });
      t.detach();
      s.spare_started = true;
      ++s.reporting;
    } catch (...) {
    }
  }
  s.turn_taken = false;
  s.turn.notify_one();
  const bool stopped = !wait_unless_stopped(s.changed, lock, [&] { return s.reporting == 0; });
  if (stopped) s.changed.wait(lock, [&] { return s.reporting == 0; });
  s.starting = false;
  if (!s.reserved) {
    s.start_failed = true;
    s.start_failure_untold = true;
  } else if (s.threads >= wanted_threads()) {
    s.running = true;
  }
  s.changed.notify_all();
  if (stopped && !s.start_failed) throw Stopped{};
  return ensure_started(s, lock);
}

// Waits while a fork is under way, unless the fork waits for this thread's work (then what it
// starts goes on), and starts the pool when it does not run. False when everything runs on the
// calling thread.
bool enter(PoolState& s, std::unique_lock<std::mutex>& lock) {
  if (t_busy == 0 && !wait_for_fork(s, lock)) throw Stopped{};
  return ensure_started(s, lock);
}

// Hands a task that never throws to the pool's threads; false when everything runs on the
// calling thread (the task was not taken).
bool submit(std::function<void()>& task) {
  PoolState& s = state();
  std::unique_lock lock(s.mu);
  if (!enter(s, lock)) return false;
  s.queue.push_back(std::move(task));
  // One idle thread takes it; while none is idle, one thread that helps comes back for it.
  ++s.tasks;
  s.work.notify_one();
  if (s.idle == 0) end_help(s, true);
  return true;
}

// Before a fork: wait for every thread at work (in a task or a loop's body), for the idle threads
// to leave the library's waits and for a start of the pool's threads under way, so that the child
// inherits no work half done and no lock held by a thread it does not have. Tasks still queued
// and loops with indices left wait for the fork, which never waits for them: a thread at no work
// begins none while a fork is under way, and a thread at work never waits for the fork (what it
// starts goes on), so every wait of the fork ends with work that ends without it. The lock stays
// held until after the fork.
// The state whose lock before_fork holds across the fork, if any.
PoolState* g_locked_for_fork = nullptr;

void before_fork() {
  PoolState* s = g_state.load();
  if (!s) return;
  std::unique_lock lock(s->mu);
  g_locked_for_fork = s;
  s->forking.store(true);
  end_help(*s);
  s->changed.wait(lock, [&] { return s->busy.load() == 0 && !s->starting && s->helping == 0; });
  lock.release();
}

void after_fork_parent() {
  PoolState* s = g_state.load();
  g_locked_for_fork = nullptr;
  if (!s) return;
  s->forking.store(false);
  s->mu.unlock();
  s->changed.notify_all();
  s->work.notify_all();
}

// In the child only this thread exists: the parent's threads, and its waiters on the state's
// lock and conditions, are gone, so the child starts from a fresh state and starts threads of its
// own on first use. The old state is left as it is (a fork under way for ever, its conditions
// never notified), but its lock, which this thread took before the fork, is let go: a call that a
// signal handler's fork carried into the child from a wait for a fork under way (the handler runs
// in that wait's probe for Ctrl-C, with the lock let go) takes it again before it sees it must
// stop, and would wait for itself for ever.
void after_fork_child() {
  PoolState* old = g_state.load();
  if (!old) return;
  auto* s = new PoolState;
  s->inline_only = old->inline_only.load();
  s->start_failed = old->start_failed;
  g_state.store(s);
  g_generation.fetch_add(1);
  if (PoolState* locked = std::exchange(g_locked_for_fork, nullptr)) locked->mu.unlock();
}

// One loop's shared state, held by its caller and by every helper handed to the pool (a helper
// that starts after the loop has ended finds no index left and returns at once, touching nothing
// of the caller's).
struct Loop {
  Loop(std::size_t count, const std::function<void(std::size_t)>& b, StopRequest* r, SharedArena* a)
      : n(count), body(&b), request(r), shared(a) {}
  const std::uint64_t generation = pool_generation();  // carried into a child when it differs
  const bool caller_at_work = t_busy > 0;  // made on the caller's thread: see t_pause_depth
  // A caller at work that leaves it for a fork between the loop's indices (see PoolLoopsGiveWay).
  const bool caller_gives_way = caller_at_work && t_loops_give_way && may_leave_work_for_a_fork();
  const std::size_t n;
  const std::function<void(std::size_t)>* body;
  StopRequest* request;
  SharedArena* shared;  // the arena its caller enters, if any
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> active{0};  // threads taking indices
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::condition_variable cv;
  std::exception_ptr error;

  void fail(std::exception_ptr e) {
    std::lock_guard lock(mu);
    if (!error) error = std::move(e);
    failed.store(true);
  }
};

// Takes indices of the loop and runs their bodies until none is left or one has failed. Counted
// in `active` throughout, and it looks at `failed` before each index, so that once the caller has
// seen no thread active (after the last index was taken, or after a failure), a late helper takes
// no index and runs nothing. True when a helper left indices to the others for a fork.
bool take_indices(Loop& s, bool caller) noexcept {
  s.active.fetch_add(1);
  // Whether the loop is the thread's outermost work: for the caller, no work before; for a
  // helper, the pool's task that runs it, and nothing more. Such a thread gives way to a fork
  // between two indices, and its bodies may leave their work for one (pool_fork_point).
  const bool outermost = caller ? t_busy == 0 : t_busy == 1;
  // A helper of a loop whose caller is at work helps it to its end even while a fork waits: the
  // fork waits for that caller, and so for the whole loop, which the caller would otherwise finish
  // alone, unless that caller leaves its work for the fork between the indices too: then its
  // helpers give way as in a loop begun at no work, and so does the caller itself, at work.
  const bool gives_way = s.caller_gives_way ? caller || outermost : outermost && (caller || !s.caller_at_work);
  bool left = false;
  // The thread is at work from its first index to its last, and leaves its work between two
  // indices when a fork waits for it. It enters the arena at work and leaves it before it leaves
  // its work: entering an arena (making the thread's own, the library's per-thread data) and
  // leaving it take the library's allocator, whose locks a forked child must not inherit held. At
  // no work and with a fork under way, the caller waits for the fork, and a helper leaves the
  // indices left to the others (a helper counted in `active` never waits for the fork), unless the
  // loop's caller is at work: the fork then waits for the whole loop, and the helpers already in it
  // take its indices to the end beside the caller.
  while (!s.failed.load() && s.next.load() < s.n) {
    try {
      if (!begin_work(state(), caller)) break;
    } catch (...) {
      s.fail(std::current_exception());
      break;
    }
    try {
      in_arena(s.shared, [&] {
        while (!s.failed.load()) {
          const std::size_t i = s.next.fetch_add(1);
          if (i >= s.n) break;
          const int pause_depth = std::exchange(t_pause_depth, outermost && !s.caller_at_work ? t_busy : 0);
          try {
            stop_point();
            (*s.body)(i);
          } catch (...) {
            s.fail(std::current_exception());
          }
          t_pause_depth = pause_depth;
          // Only the thread's outermost work gives way to a fork: a loop inside a body goes on.
          if (gives_way && state().forking.load(std::memory_order_relaxed)) break;
        }
      });
    } catch (...) {
      // The arena could not be entered (out of memory): the others take the indices.
      s.fail(std::current_exception());
    }
    // The state of the process the thread is in: a call carried into a forked child (see
    // pool_generation()) took up its work again in the child's.
    end_work(state());
    // A helper at work in its task takes no index at work again: it leaves the indices to the
    // others, its task ends, and a successor takes it up after the fork.
    if (!caller && gives_way && state().forking.load()) {
      left = true;
      break;
    }
    // A caller at work that gives way leaves its work until the fork is made, at the depth of the
    // body it is in, and takes up the indices left after it (unless the fork carried the call into
    // a child: the loop's other threads are then the parent's).
    if (caller && s.caller_gives_way && state().forking.load()) {
      pool_fork_point();
      if (pool_generation() != s.generation) break;
    }
  }
  if (s.active.fetch_sub(1) == 1) {
    std::lock_guard lock(s.mu);
    s.cv.notify_all();
  }
  return left;
}

// A helper of the loop, handed to the pool: takes indices, and where it left them for a fork,
// hands a successor to the pool, which begins after the fork (out of memory for it, the others
// take the indices left).
void help_loop(const std::shared_ptr<Loop>& loop) {
  const StopScope scope(loop->request, false);
  if (!take_indices(*loop, false)) return;
  try {
    pool_enqueue([loop] { help_loop(loop); });
  } catch (...) {
  }
}

}  // namespace

void pool_enqueue(std::function<void()> task) {
  std::function<void()> guarded = [task = std::move(task)] {
    try {
      task();
    } catch (...) {
      // Tasks report their own failures; nothing may escape into the pool.
    }
  };
  if (!submit(guarded)) {
    const PoolWork at_work;
    guarded();
  }
}

void pool_prepare_for_forks() { (void)state(); }

bool reserve_thread_storage_between_forks() {
  if (thread_storage_reserved()) return true;
  // Before the pool's state is made no fork waits for anything of ours. The state is made after
  // the reservation: making it may throw std::bad_alloc, and a thread without its storage must
  // throw nothing.
  if (!g_state.load()) return reserve_thread_storage();
  // Counted as at work by the count alone, so that nothing of the thread's own mark of its work
  // (begin_work) is left set where the reservation fails.
  PoolState& s = state();
  for (;;) {
    s.busy.fetch_add(1);
    if (!s.forking.load()) break;
    if (s.busy.fetch_sub(1) == 1) {
      std::lock_guard lock(s.mu);
      s.changed.notify_all();
    }
    std::unique_lock lock(s.mu);
    s.changed.wait(lock, [&] { return !s.forking.load(); });
  }
  const bool reserved = reserve_thread_storage();
  if (s.busy.fetch_sub(1) == 1 && s.forking.load()) {
    std::lock_guard lock(s.mu);
    s.changed.notify_all();
  }
  return reserved;
}

PoolLoopsGiveWay::PoolLoopsGiveWay() : before_(std::exchange(t_loops_give_way, true)) {}
PoolLoopsGiveWay::~PoolLoopsGiveWay() { t_loops_give_way = before_; }

PoolWork::PoolWork() { begin_work(state(), true, false); }
PoolWork::~PoolWork() { end_work(state()); }

// Its fork points give way where the stretch is the thread's outermost work (see t_pause_depth):
// nothing at work waits for the thread then, as its start waits for a fork under way already.
PoolStretch::PoolStretch() : pause_depth_(t_pause_depth) {
  const bool outermost = t_busy == 0;
  begin_work(state(), true, false);
  t_pause_depth = outermost ? t_busy : 0;
}

PoolStretch::~PoolStretch() {
  t_pause_depth = pause_depth_;
  end_work(state());
}

PoolPause::PoolPause() : depth_(t_busy) {
  if (depth_ == 0) return;
  t_busy = 1;
  end_work(state());
}

PoolPause::~PoolPause() {
  if (depth_ == 0) return;
  begin_work(state(), true, false);
  t_busy = depth_;
}

void pool_wait_idle() {
  PoolState* s = g_state.load();
  if (!s) return;
  std::unique_lock lock(s->mu);
  // ... and for the idle threads to leave the library's waits (a round ends with the last task
  // or loop), so that none is inside the library while the process tears it down.
  s->changed.wait(lock, [&] { return s->tasks == 0 && s->helping == 0; });
}

void pool_run(const std::function<void()>& work) {
  pool_for(1, [&](std::size_t) { work(); });
}

void pool_library_call(const std::function<void()>& work) {
  // Counted while it runs, in the state of the process it began in, so that idle threads of the
  // pool wait in the shared arena meanwhile (see wants_help) to run the tasks of its loops.
  auto counted = [&work] {
    struct Count {
      PoolState& s;
      explicit Count(PoolState& state) : s(state) {
        if (s.library_calls.fetch_add(1) == 0) {
          std::lock_guard lock(s.mu);
          if (s.idle > 0) s.work.notify_all();
        }
      }
      ~Count() { s.library_calls.fetch_sub(1); }
    } count{state()};
    work();
  };
  if (t_in_arena) {
    counted();
    return;
  }
  pool_run(counted);
}

void pool_for(std::size_t n, const std::function<void(std::size_t)>& body) {
  if (n == 0) return;
  PoolState& s = state();
  // Made before the loop is counted, so that a failure to make it leaves no count behind.
  auto loop = std::make_shared<Loop>(n, body, current_stop_request(), nullptr);
  bool on_pool = false;
  {
    std::unique_lock lock(s.mu);
    on_pool = enter(s, lock);
    if (on_pool) loop->shared = s.shared.get();
    ++s.loops;
  }
  struct Uncount {
    PoolState& s;
    std::uint64_t generation;
    ~Uncount() {
      // Carried into a forked child, the parent's state is left as the fork found it.
      if (pool_generation() != generation) return;
      std::lock_guard lock(s.mu);
      if (--s.loops == 0) {
        s.changed.notify_all();
        if (s.tasks == 0) end_help(s);
      }
    }
  } uncount{s, loop->generation};
  const std::size_t helpers = on_pool ? std::min<std::size_t>(n, pool_threads()) - 1 : 0;
  for (std::size_t k = 0; k < helpers; ++k) {
    try {
      pool_enqueue([loop] { help_loop(loop); });
    } catch (...) {
      break;  // out of memory for the hand-over: the caller takes the indices left
    }
  }
  take_indices(*loop, true);
  // Carried into a forked child, the loop's other threads are the parent's: what they took is not
  // done here, and nothing waits for them.
  auto carried = [&] { return pool_generation() != loop->generation; };
  if (carried()) throw Stopped{};
  {
    // Once the caller has taken the last index, it waits only for the bodies still at work; it
    // probes for a stop meanwhile, which they see at their next stop point.
    std::unique_lock lock(loop->mu);
    auto idle = [&] { return loop->active.load() == 0; };
    if (!wait_unless_stopped(loop->cv, lock, idle)) {
      if (carried()) throw Stopped{};
      loop->cv.wait(lock, idle);
    }
  }
  if (loop->failed.load()) std::rethrow_exception(loop->error);
}

bool pool_run_on_spare_thread(std::function<void()>& body, std::size_t stack_size) {
  PoolState* s = g_state.load();
  if (!s || !s->running.load()) return false;
  std::lock_guard lock(s->mu);
  if (!s->spare_idle || s->spare_stack < stack_size) return false;
  s->spare_idle = false;
  s->spare_body = std::move(body);
  s->spare_work.notify_one();
  return true;
}

void pool_fork_point() {
  if (!may_leave_work_for_a_fork()) return;
  PoolState* s = g_state.load(std::memory_order_relaxed);
  if (!s || !s->forking.load(std::memory_order_relaxed)) return;
  const PoolPause pause;
}

PoolSystemWait::PoolSystemWait() {
  if (may_leave_work_for_a_fork()) pause_.emplace();
}

PoolSystemWait::~PoolSystemWait() = default;

bool pool_fork_waiting() {
  PoolState* s = g_state.load(std::memory_order_relaxed);
  // Where everything runs on the calling thread, a successor would run inside its predecessor.
  return s && s->forking.load(std::memory_order_relaxed) && !s->inline_only.load(std::memory_order_relaxed);
}

std::uint64_t pool_generation() { return g_generation.load(); }

std::size_t pool_threads() { return pool_inline() ? 1 : static_cast<std::size_t>(processors()); }

std::optional<PoolStartFailure> pool_take_start_failure() {
  PoolState* s = g_state.load();
  if (!s || !s->start_failure_untold.exchange(false)) return std::nullopt;
  return PoolStartFailure{s->start_refused.load()};
}

bool pool_inline() {
  PoolState& s = state();
  if (s.running.load(std::memory_order_acquire)) return false;
  std::unique_lock lock(s.mu);
  return !enter(s, lock);
}

}  // namespace brenlow
