// iter_point_cloud and the PointCloudIter type: the call opens the model on the calling thread and
// starts a worker thread that runs the mesh pass and the sampling; the iterator takes the
// worker's chunks from a bounded channel of two messages and turns each into a dict.
//
// The worker never waits for anything but the iterator's channel, and meshes on the worker pool
// without ever blocking a pool thread, so an iterator that is not drained holds no pool thread.
// Every way an iterator ends (exhausted, failed, released on any thread, or alive at interpreter
// exit) raises the worker's stop flag and lets go of the channel, so the worker always ends.
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "bodies.h"
#include "columns.h"
#include "convert.h"
#include "meshpass/point_cloud.h"
#include "meshpass/worker_thread.h"
#include "platform/io_error.h"
#include "source.h"
#include "util/pool.h"
#include "util/thread_start.h"

namespace brenlow::py {
namespace {

constexpr uint64_t kDefaultChunkPoints = 1000000;
// Running out of memory on the worker or in __next__ names the function the iterator came from.
constexpr const char* kOutOfMemory = "out of memory in iter_point_cloud()";
// How long interpreter exit waits for stopped workers to finish their current product.
constexpr std::chrono::milliseconds kExitWait{10000};

// The system refused to start the worker thread while the memory for one was there (a limit on
// threads): the OSError of its error number, which the text names as the pool's notice does.
PendingError worker_refused(int code) {
  const std::string text = fmt::format(
      "iter_point_cloud could not start its worker thread: the system refused to start a thread: {}",
      IoError::os(code).render());
  Ref message(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!message) return PendingError::fetch();
  Ref error(new_file_error(code, message.get(), nullptr));
  if (!error) return PendingError::fetch();
  PendingError e;
  e.type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(error.get())));
  e.instance = std::move(error);
  return e;
}

struct IterState {
  std::shared_ptr<mesh::PointChannel> receiver;  // null once the iteration has ended
  mesh::StopFlag stop;
  uint64_t seed = 0;
  float per_m2 = 0.0f;
  std::thread::id owner;
  pid_t pid = 0;  // the process that created it: a forked child has no worker behind it
  bool borrowed = false;
  // A chunk taken from the channel whose dict a signal interrupted, or its dict, made but not
  // given: the next __next__ gives it.
  std::optional<mesh::PointChunk> held;
  Ref made;
};

struct PointCloudIterObject {
  PyObject_HEAD
  IterState* state;
};

IterState* state_of(PyObject* self) { return reinterpret_cast<PointCloudIterObject*>(self)->state; }

// Ends the iteration for good: raises the stop flag and lets go of the receiving end, so the
// worker's next send fails.
void end_stream(IterState& s) {
  if (s.stop) s.stop->store(true, std::memory_order_relaxed);
  if (s.receiver) {
    s.receiver->close_receiver();
    s.receiver.reset();
  }
}

void drop_point_cloud_iter(IterState* s) {
  if (!s) return;
  end_stream(*s);
  delete s;
}

void point_cloud_iter_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  IterState* s = state_of(self);
  if (s && s->pid != ::getpid()) {
    // A copy inherited by a forked child: its channel and stop flag belong to the parent's worker,
    // and the channel's lock may have been held at the fork. Left untouched, not freed.
    s = nullptr;
  } else if (s && s->owner != std::this_thread::get_id()) {
    Ref err(PyObject_CallFunction(PyExc_RuntimeError, "s",
                                  "PointCloudIter released on a thread other than the one that created it"));
    if (err) {
      PyErr_SetObject(PyExc_RuntimeError, err.get());
      PyErr_WriteUnraisable(nullptr);  // not `self`: it is being destroyed
    } else {
      PyErr_Clear();
    }
  }
  // Released on any thread: the worker is told to stop either way, so it never waits for an
  // iterator that no longer exists.
  drop_point_cloud_iter(s);
  reinterpret_cast<PointCloudIterObject*>(self)->state = nullptr;
  freefunc f = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  f(self);
  Py_DECREF(tp);
}

// Refuses use from a thread other than the creator's, or in a forked child of the creator's
// process (where no worker feeds the channel), with FaultException.
bool on_owner_thread(IterState* s) {
  if (s && s->pid != ::getpid()) {
    PendingError::of(fault_exception(), "PointCloudIter used in a process other than the one that created it").restore();
    return false;
  }
  if (s && s->owner == std::this_thread::get_id()) return true;
  PendingError::of(fault_exception(), "PointCloudIter used on a thread other than the one that created it").restore();
  return false;
}

PyObject* point_cloud_iter_iter(PyObject* self) {
  if (!on_owner_thread(state_of(self))) return nullptr;
  Py_INCREF(self);
  return self;
}

PyObject* chunk_dict(const mesh::PointChunk& c, const IterState& s) {
  Ref d(checked(PyDict_New()));
  PyResult<void> r = set_point_columns(d.get(), c.columns);
  if (r) r = dict_set(d.get(), "global_shift", list_from_f64s(c.global_shift.data(), 3));
  if (r) r = dict_set(d.get(), "per_m2", new_float(static_cast<double>(s.per_m2)));
  if (r) r = dict_set(d.get(), "seed", new_uint(s.seed));
  if (r) r = dict_set(d.get(), "points_in_chunk", new_uint(c.columns.size()));
  if (!r) {
    r.error().restore();
    return nullptr;
  }
  return d.release();
}

// The dict of the chunk held, or of the next one from the channel; null with StopIteration's
// absence of an error at the end, or an error. Throws Stopped when a signal handler raised, a
// chunk taken then kept for the next call.
PyObject* make_dict(IterState& s, Interruption& interruption) {
  if (!s.held) {
    // A loop in C (list(), say) looks for no signal between items: a pending one is taken here,
    // and now and then while the worker makes the next chunk.
    if (interruption.check_now()) throw Stopped{};
    std::shared_ptr<mesh::PointChannel> rx = s.receiver;
    while (!release_gil([&] { return rx->ready_within(kProbeInterval); })) {
      if (interruption.check_now()) throw Stopped{};
    }
    std::optional<mesh::PointMessage> msg = release_gil([&] { return rx->receive(); });
    if (!msg) {
      end_stream(s);
      return nullptr;
    }
    if (auto* text = std::get_if<std::string>(&*msg)) {
      end_stream(s);
      PendingError::of(brenlow_error(), *text).restore();
      return nullptr;
    }
    if (std::holds_alternative<mesh::OutOfMemory>(*msg)) {
      end_stream(s);
      PyErr_SetString(PyExc_MemoryError, kOutOfMemory);
      return nullptr;
    }
    s.held = std::move(std::get<mesh::PointChunk>(*msg));
  }
  // Millions of rows take a while to become Python floats: the columns have stop points.
  PyObject* d = chunk_dict(*s.held, s);
  if (d) s.held.reset();
  return d;
}

// The next chunk's dict, as make_dict gives it. The columns' stop points probe for signals at most
// once every kProbeInterval, so one that came while the dict was made may still be pending: the
// interpreter would raise it right after the call returned, losing the chunk from `x = next(it)`.
// A last look, once the chunk's columns are freed and nothing is left to do but return, takes it
// here, the dict kept for the next call.
PyObject* next_chunk(IterState& s, Interruption& interruption) {
  if (!s.made) {
    PyObject* d = make_dict(s, interruption);
    if (!d) return nullptr;
    s.made = Ref(d);
  }
  if (interruption.check_now()) throw Stopped{};
  return s.made.release();
}

PyObject* next_of(PyObject* self) {
  try {
    IterState* s = state_of(self);
    if (!on_owner_thread(s)) return nullptr;
    if (s->borrowed) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return nullptr;
    }
    if (!s->receiver) return nullptr;
    s->borrowed = true;
    // A signal handler that raises ends this call with its exception; the stream goes on, and a
    // later __next__ gets every chunk still to come.
    Interruption interruption;
    PyObject* out = nullptr;
    try {
      out = next_chunk(*s, interruption);
    } catch (const Stopped&) {
    }
    s->borrowed = false;
    if (interruption.raised()) {
      Py_XDECREF(out);
      return finish_call(interruption.result());
    }
    return out;
  } catch (const ThreadExit&) {
    throw;
  } catch (const std::bad_alloc&) {
    if (IterState* s = state_of(self)) s->borrowed = false;
    PyErr_SetString(PyExc_MemoryError, kOutOfMemory);
    return nullptr;
  } catch (...) {
    if (IterState* s = state_of(self)) s->borrowed = false;
    return fault_outside_guard();
  }
}

PyObject* point_cloud_iter_next(PyObject* self) { return note_call_end(next_of(self)); }

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(point_cloud_iter_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(point_cloud_iter_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(point_cloud_iter_next)},
    {Py_tp_doc, const_cast<char*>(
                    "Iterator over chunks of a streaming point cloud. Construct via\n"
                    "[`iter_point_cloud`]; each `__next__` returns a Python dict\n"
                    "matching the per-chunk columns of [`sample_point_cloud`], or\n"
                    "`None` (StopIteration) when the worker is drained.")},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "builtins.PointCloudIter",
    static_cast<int>(sizeof(PointCloudIterObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kSlots,
};

}  // namespace

void stop_point_cloud_workers() { mesh::stop_point_workers(kExitWait); }

PyObject* point_cloud_iter_type() {
  static PyObject* type = nullptr;
  if (!type) {
    type = PyType_FromSpec(&kSpec);
    if (!type) {
      PyErr_WriteUnraisable(nullptr);
      throw InternalFault{"could not create the PointCloudIter type"};
    }
  }
  return type;
}

RunResult iter_point_cloud_body(Call& c) {
  BRENLOW_TRY_ARG(path, to_path(c.slot(0), "path"));
  BRENLOW_TRY_ARG(per_m2, to_float(c.slot(1), "per_m2"));
  BRENLOW_TRY_ARG(seed, to_count(c.slot(2), "seed"));
  uint64_t chunk_points = kDefaultChunkPoints;
  if (c.given(3)) {
    BRENLOW_TRY_ARG(n, to_count(c.slot(3), "chunk_points"));
    chunk_points = n;
  }
  return fault_guard([&]() -> RunResult {
    if (chunk_points == 0) return RunResult::msg("chunk_points must be > 0");
    const float per = narrow_to_f32(per_m2);
    auto opened = release_gil([&] { return open_source(path); });
    if (!opened) return RunResult::raise(file_error(opened.error()));
    PyObject* type = point_cloud_iter_type();

    auto state = std::make_unique<IterState>();
    state->receiver = std::make_shared<mesh::PointChannel>();
    state->stop = std::make_shared<std::atomic<bool>>(false);
    state->seed = seed;
    state->per_m2 = per;
    state->owner = std::this_thread::get_id();
    state->pid = ::getpid();

    auto source = std::make_shared<SourceBytes>(std::move(opened->source));
    // What the worker is given is moved, not copied: until it has reserved its storage a new
    // thread may allocate nothing (a copy of the path could throw there, ending the process).
    std::function<void()> worker = [channel = state->receiver, stop = state->stop, path, source, seed, chunk_points,
                                    per]() mutable {
      mesh::run_iter_point_cloud(std::move(channel), std::move(path), std::move(*source), std::move(stop), seed,
                                 chunk_points, per);
    };
    // The worker runs on the pool's spare thread where it is free (started with the pool, which
    // is started here when it does not run yet): a thread started now could lose the memory for
    // its thread-local blocks to the other threads, and the C library would end the process. A
    // second iterator alive at once, or a worker wanting a larger stack, gets a thread of its own.
    (void)pool_inline();
    if (!pool_run_on_spare_thread(worker, mesh::worker_stack_size())) {
      try {
        mesh::spawn_detached(mesh::worker_stack_size(), std::move(worker));
      } catch (const ThreadStartRefused& refused) {
        return RunResult::raise(worker_refused(refused.code));
      }
    }

    allocfunc alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
    PyObject* obj = alloc(reinterpret_cast<PyTypeObject*>(type), 0);
    if (!obj) {
      drop_point_cloud_iter(state.release());
      return RunResult::raise(PendingError::fetch());
    }
    reinterpret_cast<PointCloudIterObject*>(obj)->state = state.release();
    return RunResult::ok(obj);
  });
}

}  // namespace brenlow::py
