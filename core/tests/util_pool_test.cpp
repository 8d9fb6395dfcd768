// The worker pool's loop: every index once, a body's exception reaches the caller, a loop
// inside a loop's body finishes, the loops of a call asked to stop stop, and a failing body
// leaves the library's own loops inside other bodies whole, idle threads take part in a body's
// library loop while a body waiting for its own runs nothing of another's, and sleep through loops
// and tasks that call no library; and the pool's start and loops beside a host that caps the
// library and holds its threads.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "util/pool.h"
#include "util/pool_loop.h"
#include "util/stop.h"

namespace {

TEST(Pool, EveryIndexRunsOnceWhateverTheCount) {
  for (std::size_t n : {0u, 1u, 2u, 7u, 1000u}) {
    std::vector<std::atomic<int>> hits(n);
    brenlow::pool_for(n, [&](std::size_t i) { hits[i].fetch_add(1); });
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1) << "n=" << n << " i=" << i;

    std::vector<std::atomic<int>> ranged(n);
    brenlow::parallel_range_for(n, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) ranged[i].fetch_add(1);
    });
    std::vector<std::atomic<int>> indexed(n);
    brenlow::parallel_index_for(n, [&](std::size_t i) { indexed[i].fetch_add(1); });
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(ranged[i].load(), 1) << "n=" << n << " i=" << i;
      EXPECT_EQ(indexed[i].load(), 1) << "n=" << n << " i=" << i;
    }
  }
}

TEST(Pool, AThrowingBodyReachesTheCallerAndThePoolGoesOn) {
  EXPECT_THROW(brenlow::pool_for(100,
                                 [](std::size_t i) {
                                   if (i == 37) throw std::runtime_error("body 37");
                                 }),
               std::runtime_error);
  std::atomic<int> ran{0};
  brenlow::pool_for(50, [&](std::size_t) { ran.fetch_add(1); });
  EXPECT_EQ(ran.load(), 50);
}

TEST(Pool, LoopsInsideBodiesFinish) {
  // More outer bodies than threads, each waiting on a loop of its own.
  const std::size_t outer = 4 * brenlow::pool_threads() + 3;
  std::vector<std::atomic<int>> sums(outer);
  brenlow::pool_for(outer, [&](std::size_t k) {
    brenlow::pool_for(20, [&](std::size_t i) { sums[k].fetch_add(static_cast<int>(i)); });
  });
  for (std::size_t k = 0; k < outer; ++k) EXPECT_EQ(sums[k].load(), 190) << k;
}

// The caller's probe asks to stop once a loop is under way; until then the loops would run for
// minutes. Each loop ends at its next index with Stopped on the caller, while a loop of another
// call, which was not asked, runs to its end.
TEST(Pool, TheLoopsOfACallAskedToStopEndAtTheirNextIndex) {
  using Loop = std::function<void(const std::function<void(std::size_t)>&)>;
  constexpr std::size_t kMany = 100000;
  const Loop loops[] = {
      [](const auto& body) { brenlow::pool_for(kMany, body); },
      [](const auto& body) { brenlow::parallel_index_for(kMany, body); },
  };
  for (const Loop& loop : loops) {
    std::atomic<std::size_t> ran{0};
    brenlow::StopRequest request(+[](void* c) { return static_cast<std::atomic<std::size_t>*>(c)->load() > 0; },
                                 &ran);
    const brenlow::StopScope scope(&request, true);
    EXPECT_THROW(loop([&](std::size_t) {
                   ran.fetch_add(1);
                   std::this_thread::sleep_for(std::chrono::milliseconds(1));
                 }),
                 brenlow::Stopped);
    EXPECT_TRUE(request.raised());
    EXPECT_LT(ran.load(), kMany / 10);

    std::atomic<std::size_t> other{0};
    std::thread([&] { brenlow::pool_for(1000, [&](std::size_t) { other.fetch_add(1); }); }).join();
    EXPECT_EQ(other.load(), 1000u);
  }
  // Once asked, a call runs no index of any loop more.
  brenlow::StopRequest asked;
  asked.raise();
  const brenlow::StopScope scope(&asked, true);
  std::atomic<int> ran{0};
  EXPECT_THROW(brenlow::pool_for(10, [&](std::size_t) { ran.fetch_add(1); }), brenlow::Stopped);
  EXPECT_THROW(brenlow::parallel_range_for(10, [&](std::size_t, std::size_t) { ran.fetch_add(1); }),
               brenlow::Stopped);
  EXPECT_EQ(ran.load(), 0);
}

// The hooks registered with a call's request are cancelled as it is raised, on the raising thread,
// whichever threads registered them; one let go first is not, one registered after the raise is
// cancelled at once, and a thread with no request registers nothing.
TEST(Pool, TheHooksOfARaisedRequestAreCancelled) {
  auto count = +[](void* c) noexcept { static_cast<std::atomic<int>*>(c)->fetch_add(1); };
  std::atomic<int> first{0}, middle{0}, last{0}, late{0}, outside{0};
  brenlow::StopRequest request;
  {
    const brenlow::StopScope scope(&request, true);
    const brenlow::StopHook a(count, &first);
    std::optional<brenlow::StopHook> b(std::in_place, count, &middle);
    std::optional<brenlow::StopHook> c;
    brenlow::pool_for(1, [&](std::size_t) { c.emplace(count, &last); });  // carried into the loop
    b.reset();
    std::thread([&] { const brenlow::StopHook none(count, &outside); }).join();
    request.raise();
    request.raise();
    const brenlow::StopHook d(count, &late);
    c.reset();
  }
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(middle.load(), 0);
  EXPECT_EQ(last.load(), 1);
  EXPECT_EQ(late.load(), 1);
  EXPECT_EQ(outside.load(), 0);
}

// One body runs a parallel loop of the pool's library directly, as the mesh boolean does inside
// our loops; another body fails while that loop is under way (a fault, or the call's stop). The
// library's loop still runs every index: its caller would go on over a half-filled result.
TEST(Pool, AFailingBodyLeavesTheLibraryLoopsOfOtherBodiesWhole) {
  using Loop = std::function<void(const std::function<void(std::size_t)>&)>;
  const Loop loops[] = {
      [](const auto& body) { brenlow::pool_for(2, body); },
      [](const auto& body) { brenlow::parallel_index_for(2, body); },
  };
  constexpr std::size_t kInner = 200;
  for (const bool stop : {false, true}) {
    for (const Loop& loop : loops) {
      brenlow::StopRequest request;
      const brenlow::StopScope scope(&request, true);
      std::atomic<std::size_t> inner{0};
      std::atomic<bool> inner_began{false};
      auto body = [&](std::size_t i) {
        if (i == 0) {
          tbb::parallel_for(tbb::blocked_range<std::size_t>(0, kInner, 1), [&](const auto& r) {
            for (std::size_t k = r.begin(); k != r.end(); ++k) {
              inner_began = true;
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
              inner.fetch_add(1);
            }
          });
          return;
        }
        // Fails once the other body's library loop is under way (or after a while, on a pool of
        // one thread, where the other body has not begun).
        for (int w = 0; w < 5000 && !inner_began; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (stop) {
          request.raise();
          brenlow::stop_point();
        }
        throw std::runtime_error("failed");
      };
      if (stop) {
        EXPECT_THROW(loop(body), brenlow::Stopped);
      } else {
        EXPECT_THROW(loop(body), std::runtime_error);
      }
      if (inner_began) {
        EXPECT_EQ(inner.load(), kInner) << "stop=" << stop;
      }
    }
  }
}

std::size_t threads_of_process() {
  std::size_t n = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "Threads: %zu", &n) == 1) break;
    }
    std::fclose(f);
  }
  return n;
}

// A loop of the library that a call into it runs (one product's mesh boolean, through
// pool_library_call) runs on the pool's idle threads as well as on the caller's, and the library starts no thread of its own
// for it, nor for as many callers at once as there are threads and more, beyond the slots the pool
// keeps for callers.
TEST(Pool, IdleThreadsTakePartInABodysLibraryLoopAndTheLibraryStartsNoThread) {
  if (brenlow::pool_inline() || brenlow::pool_threads() < 2) GTEST_SKIP() << "one thread";
  const std::size_t before = threads_of_process();
  std::size_t ran_on = 0;
  // The pool's threads join the loop after a wake-up: a loop too short to see them is run again.
  for (int attempt = 0; attempt < 20 && ran_on < 2; ++attempt) {
    std::mutex mu;
    std::set<std::thread::id> ids;
    std::atomic<std::size_t> inner{0};
    brenlow::pool_library_call([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, 400, 1), [&](const auto& r) {
        {
          std::lock_guard lock(mu);
          ids.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        inner.fetch_add(r.size());
      });
    });
    EXPECT_EQ(inner.load(), 400u);
    ran_on = ids.size();
  }
  EXPECT_GE(ran_on, 2u);
  EXPECT_EQ(threads_of_process(), before);

  const std::size_t callers = 2 * brenlow::pool_threads() + 2;
  std::atomic<std::size_t> inner{0};
  std::atomic<std::size_t> most{0};
  {
    std::vector<std::thread> threads;
    for (std::size_t c = 0; c < callers; ++c) {
      threads.emplace_back([&] {
        brenlow::pool_library_call([&] {
          tbb::parallel_for(tbb::blocked_range<std::size_t>(0, 200, 1), [&](const auto& r) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            inner.fetch_add(r.size());
            std::size_t now = threads_of_process(), seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
          });
        });
      });
    }
    for (std::thread& t : threads) t.join();
  }
  EXPECT_EQ(inner.load(), 200 * callers);
  EXPECT_LE(most.load(), before + callers);
  EXPECT_EQ(threads_of_process(), before);
}

// The context switches of the process's threads other than the calling one.
std::size_t switches_of_other_threads() {
  const pid_t self = static_cast<pid_t>(::gettid());
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    if (entry.path().filename() == std::to_string(self)) continue;
    if (FILE* f = std::fopen((entry.path() / "status").c_str(), "r")) {
      char line[256];
      std::size_t k = 0;
      while (std::fgets(line, sizeof line, f)) {
        if (std::sscanf(line, "voluntary_ctxt_switches: %zu", &k) == 1 ||
            std::sscanf(line, "nonvoluntary_ctxt_switches: %zu", &k) == 1) {
          n += k;
        }
      }
      std::fclose(f);
    }
  }
  return n;
}

// Loops and tasks that call into no library leave the idle threads asleep: a loop of one index
// wakes none, a task wakes the one that runs it. (An idle thread that waited in the library's arena
// for each of them would be woken by each and spin there before it slept again.)
TEST(Pool, IdleThreadsSleepThroughLoopsAndTasksThatCallNoLibrary) {
  if (brenlow::pool_inline() || brenlow::pool_threads() < 4) GTEST_SKIP() << "too few threads";
  constexpr std::size_t kRounds = 200;
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"loop", [] { brenlow::pool_run([] { std::this_thread::sleep_for(std::chrono::microseconds(300)); }); }},
      {"task",
       [] {
         std::atomic<bool> ran{false};
         {
           brenlow::PoolTasks tasks;
           tasks.run([&] { ran = true; });
           while (!ran) std::this_thread::sleep_for(std::chrono::microseconds(300));
         }
       }},
  };
  for (const auto& [name, round] : cases) {
    round();  // the pool started, its threads asleep
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::size_t before = switches_of_other_threads();
    for (std::size_t k = 0; k < kRounds; ++k) {
      round();
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    EXPECT_LT(switches_of_other_threads() - before, 3 * kRounds) << name;
  }
}

// A body that waits for its library loop runs no task of another body's loop meanwhile (it holds
// what it holds, and its caller would wait for that other work too), while the pool's idle threads
// run tasks of any.
TEST(Pool, ABodyWaitingForItsLibraryLoopRunsNothingOfAnother) {
  static thread_local int t_body = -1;
  const int bodies = static_cast<int>(2 * brenlow::pool_threads());
  std::atomic<int> foreign{0};
  std::atomic<std::size_t> inner{0};
  brenlow::pool_for(bodies, [&](std::size_t i) {
    const int outer = t_body;
    t_body = static_cast<int>(i);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, 64, 1), [&](const auto& r) {
      if (t_body != -1 && t_body != static_cast<int>(i)) foreign.fetch_add(1);
      const int held = t_body;
      t_body = static_cast<int>(i);
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, 8, 1), [&](const auto& rr) {
        if (t_body != -1 && t_body != static_cast<int>(i)) foreign.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        inner.fetch_add(rr.size());
      });
      t_body = held;
      (void)r;
    });
    t_body = outer;
  });
  EXPECT_EQ(foreign.load(), 0);
  EXPECT_EQ(inner.load(), static_cast<std::size_t>(bodies) * 64 * 8);
}

// A host caps the library at two threads and holds both with a task that never ends, while the
// pool starts, and starts again in each forked child. The pool starts all the same each time, its
// loops finish, bodies that run a parallel loop of the library directly among them (the library
// lends them no worker: each runs on its caller's thread), and a fork costs the parent's heap
// nothing. Ends the process: 0 when so.
[[noreturn]] void start_beside_a_capped_host() {
  static tbb::global_control cap(tbb::global_control::max_allowed_parallelism, 2);
  static std::atomic<bool> held{false};
  static tbb::task_arena host(1, 0);
  host.enqueue([] {
    held = true;
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto loops_finish = [] {
    std::atomic<std::size_t> inner{0};
    brenlow::pool_for(64, [&](std::size_t) {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, 100, 1), [&](const auto& r) {
        inner.fetch_add(r.size());
      });
    });
    std::atomic<std::size_t> indexed{0};
    brenlow::parallel_index_for(1000, [&](std::size_t) { indexed.fetch_add(1); });
    return inner.load() == 6400 && indexed.load() == 1000;
  };
  bool started = !brenlow::pool_inline() && loops_finish();
  const auto fork_and_start = [&](bool parent_runs) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(!brenlow::pool_inline() && loops_finish() ? 0 : 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    started = started && WIFEXITED(status) && WEXITSTATUS(status) == 0 && (!parent_runs || loops_finish());
  };
  for (int k = 0; k < 2; ++k) fork_and_start(true);
  brenlow::pool_wait_idle();
  const std::size_t before = ::mallinfo2().uordblks;
  for (int k = 0; k < 8; ++k) fork_and_start(false);
  const std::size_t after = ::mallinfo2().uordblks;
  std::fprintf(stderr, "started and ran every time: %d; heap in use: %zu, then %zu\n", started, before, after);
  std::exit(started && after == before ? 0 : 1);
}

TEST(PoolStart, StartsAndRunsBesideAHostThatCapsAndHoldsTheLibrary) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "forks a process with threads, which ThreadSanitizer does not support";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_beside_a_capped_host(), ::testing::ExitedWithCode(0), "");
}

// A thread forks while loop bodies (or a PoolStretch) run a stretch that ends once the fork is
// made, or after two seconds. With fork points in it, or as one wait for the system (a
// PoolSystemWait), the fork is made during the stretch where the loop's caller waits at no work,
// on the caller's thread and on a helper's alike, and in a PoolStretch begun at no work; and only
// after it inside another body (whose caller, at work, may wait for it), also in a PoolStretch
// begun there. Ends the process: 0 when so.
[[noreturn]] void fork_beside_a_long_stretch() {
  enum Case { kOne, kTwoSideBySide, kInsideABody, kPoolStretch, kPoolStretchInsideABody };
  const auto ended_by_the_fork = [](Case c, bool system_wait) {
    std::atomic<int> in_stretch{0};
    std::atomic<bool> forked{false}, every_one{true};
    const int bodies = c == kTwoSideBySide ? 2 : 1;
    std::thread forker([&] {
      while (in_stretch < bodies) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const pid_t child = ::fork();
      if (child == 0) ::_exit(0);
      forked = true;
      ::waitpid(child, nullptr, 0);
    });
    const std::function<void(std::size_t)> stretch = [&](std::size_t) {
      ++in_stretch;
      // Side by side: each body waits for the other to begin, so that a helper runs one.
      while (in_stretch < bodies) std::this_thread::sleep_for(std::chrono::microseconds(100));
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      if (system_wait) {
        const brenlow::PoolSystemWait waiting;
        while (!forked && std::chrono::steady_clock::now() < end) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      } else {
        while (!forked && std::chrono::steady_clock::now() < end) {
          brenlow::pool_fork_point();
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
      if (!forked) every_one = false;
    };
    const std::function<void(std::size_t)> pool_stretch = [&](std::size_t i) {
      const brenlow::PoolStretch in_library;
      stretch(i);
    };
    if (c == kInsideABody) {
      brenlow::pool_for(1, [&](std::size_t) { brenlow::pool_for(1, stretch); });
    } else if (c == kPoolStretch) {
      pool_stretch(0);
    } else if (c == kPoolStretchInsideABody) {
      brenlow::pool_for(1, pool_stretch);
    } else {
      brenlow::pool_for(bodies, stretch);
    }
    forker.join();
    return every_one.load();
  };
  bool as_expected = true;
  for (const bool system_wait : {false, true}) {
    const bool one = ended_by_the_fork(kOne, system_wait);
    const bool two = brenlow::pool_threads() < 2 || ended_by_the_fork(kTwoSideBySide, system_wait);
    const bool nested = ended_by_the_fork(kInsideABody, system_wait);
    const bool stretch = ended_by_the_fork(kPoolStretch, system_wait);
    const bool stretch_in_body = ended_by_the_fork(kPoolStretchInsideABody, system_wait);
    std::fprintf(stderr,
                 "%s: the fork ended the stretch: one body %d, two side by side %d, inside a body %d, "
                 "a PoolStretch %d, a PoolStretch inside a body %d\n",
                 system_wait ? "one wait for the system" : "fork points", one, two, nested, stretch,
                 stretch_in_body);
    as_expected = as_expected && one && two && !nested && stretch && !stretch_in_body;
  }
  std::exit(as_expected ? 0 : 1);
}

// A thread forks while a loop of many short bodies runs on every thread of the pool: each thread,
// the loop's helpers as well as its caller, gives way to the fork after the body it is in, so the
// fork is made long before the loop ends, and the loop still runs every index once. The loop is
// begun at no work, or inside another loop's body within a PoolLoopsGiveWay. Ends the process: 0
// when so.
[[noreturn]] void fork_beside_a_loop_of_many_indices(bool inside_a_body) {
  constexpr std::size_t kIndices = 20000;
  std::atomic<std::size_t> ran{0};
  std::vector<std::atomic<int>> runs(kIndices);
  std::atomic<std::size_t> ran_at_fork{kIndices};
  std::thread forker([&] {
    while (ran.load() < 100) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ran_at_fork = ran.load();
    ::waitpid(child, nullptr, 0);
  });
  const std::function<void(std::size_t)> loop = [&](std::size_t) {
    brenlow::pool_for(kIndices, [&](std::size_t i) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      runs[i].fetch_add(1);
      ran.fetch_add(1);
    });
  };
  if (inside_a_body) {
    brenlow::pool_for(1, [&](std::size_t i) {
      const brenlow::PoolLoopsGiveWay loops_give_way;
      loop(i);
    });
  } else {
    loop(0);
  }
  forker.join();
  bool once = true;
  for (const auto& r : runs) once = once && r.load() == 1;
  std::fprintf(stderr, "%s: indices run when the fork was made: %zu of %zu; each once: %d\n",
               inside_a_body ? "inside a body" : "at no work", ran_at_fork.load(), kIndices, once);
  std::exit(once && ran_at_fork.load() < kIndices / 2 ? 0 : 1);
}

// A thread forks while a loop inside another loop's body runs many short bodies on every thread of
// the pool. The fork waits for that body, whose thread is at work, and so for the whole inner
// loop: the helpers already in it take its indices to the end beside its caller rather than leave
// them all to the caller. Ends the process: 0 when indices run while the fork waits ran on more
// than one thread, and each index once.
[[noreturn]] void fork_beside_a_loop_inside_a_body() {
  constexpr std::size_t kIndices = 20000;
  std::atomic<std::size_t> ran{0};
  std::vector<std::atomic<int>> runs(kIndices);
  std::atomic<bool> fork_asked{false};
  std::mutex mu;
  std::set<std::thread::id> before, while_waiting;
  auto threads_before = [&] {
    std::lock_guard lock(mu);
    return before.size();
  };
  std::thread forker([&] {
    // Once a helper is in the inner loop beside its caller.
    while (ran.load() < 500 || threads_before() < 2) std::this_thread::sleep_for(std::chrono::microseconds(100));
    fork_asked = true;
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    fork_asked = false;
    ::waitpid(child, nullptr, 0);
  });
  brenlow::pool_for(1, [&](std::size_t) {
    brenlow::pool_for(kIndices, [&](std::size_t i) {
      const bool asked = fork_asked.load();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (asked && fork_asked.load()) {
        std::lock_guard lock(mu);
        while_waiting.insert(std::this_thread::get_id());
      } else if (!asked) {
        std::lock_guard lock(mu);
        before.insert(std::this_thread::get_id());
      }
      runs[i].fetch_add(1);
      ran.fetch_add(1);
    });
  });
  forker.join();
  bool once = true;
  for (const auto& r : runs) once = once && r.load() == 1;
  std::fprintf(stderr, "threads running the inner loop while the fork waited: %zu; each index once: %d\n",
               while_waiting.size(), once);
  std::exit(once && while_waiting.size() >= 2 ? 0 : 1);
}

TEST(Pool, TheHelpersOfALoopInsideABodyFinishItWhileAForkWaits) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "forks a process with threads, which ThreadSanitizer does not support";
#endif
  if (brenlow::pool_inline() || brenlow::pool_threads() < 2) GTEST_SKIP() << "one thread";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fork_beside_a_loop_inside_a_body(), ::testing::ExitedWithCode(0), "");
}

TEST(Pool, EveryThreadOfALoopGivesWayToAForkBetweenTwoIndices) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "forks a process with threads, which ThreadSanitizer does not support";
#endif
  if (brenlow::pool_inline() || brenlow::pool_threads() < 2) GTEST_SKIP() << "one thread";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fork_beside_a_loop_of_many_indices(false), ::testing::ExitedWithCode(0), "");
  // A body's own loop, where the body holds no lock and nothing at work waits for it.
  EXPECT_EXIT(fork_beside_a_loop_of_many_indices(true), ::testing::ExitedWithCode(0), "");
}

TEST(Pool, AForkIsMadeAtALongBodysForkPointsUnlessAThreadAtWorkWaitsForTheBody) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "forks a process with threads, which ThreadSanitizer does not support";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fork_beside_a_long_stretch(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
