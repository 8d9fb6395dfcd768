#include "frame.h"

#include <fmt/format.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <exception>
#include <new>
#include <thread>

#include "platform/io_error.h"
#include "util/pool.h"
#include "util/thread_start.h"
#include "util/thread_local.h"

namespace brenlow::py {

// ---------------------------------------------------------------------------------------------
// Pending errors and results

PendingError PendingError::fetch() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) {
    return PendingError::of(PyExc_SystemError, "error return without exception set");
  }
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(tb);
  PendingError e;
  e.type = Ref(type);
  e.instance = Ref(value);
  return e;
}

void PendingError::restore() const {
  if (instance) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.get())), instance.get());
    return;
  }
  PyObject* msg = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                       "replace");
  if (!msg) return;  // the decoding error stays set
  PyErr_SetObject(type ? type.get() : PyExc_SystemError, msg);
  Py_DECREF(msg);
}

RunResult RunResult::ok(PyObject* new_ref) {
  RunResult r;
  r.kind = Kind::Object;
  r.object = Ref(new_ref);
  return r;
}

// ---------------------------------------------------------------------------------------------
// Exception classes: created on first use, kept for the life of the process. Creation runs with
// the interpreter lock held and never releases it, so the lock itself makes it once-only.

namespace {
PyObject* make_exception(const char* dotted, PyObject* base) {
  PyObject* cls = PyErr_NewExceptionWithDoc(dotted, nullptr, base, nullptr);
  if (!cls) {
    PyErr_WriteUnraisable(nullptr);
    throw InternalFault{"Failed to initialize new exception type."};
  }
  return cls;
}
}  // namespace

PyObject* brenlow_error() {
  static PyObject* cls = nullptr;
  if (!cls) cls = make_exception("_core.BrenlowError", PyExc_Exception);
  return cls;
}
PyObject* ids_invalid_error() {
  static PyObject* cls = nullptr;
  if (!cls) cls = make_exception("_core.IdsInvalidError", brenlow_error());
  return cls;
}
PyObject* ids_unsupported_error() {
  static PyObject* cls = nullptr;
  if (!cls) cls = make_exception("_core.IdsUnsupportedError", brenlow_error());
  return cls;
}
PyObject* ids_unit_error() {
  static PyObject* cls = nullptr;
  if (!cls) cls = make_exception("_core.IdsUnitError", brenlow_error());
  return cls;
}
PyObject* fault_exception() {
  static PyObject* cls = nullptr;
  if (!cls) cls = make_exception("_core.FaultException", PyExc_BaseException);
  return cls;
}

// ---------------------------------------------------------------------------------------------
// Argument binding

namespace {

std::string utf8_of(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) {
    PyErr_Clear();
    return "?";
  }
  return std::string(p, static_cast<size_t>(n));
}

PendingError type_error(std::string msg) { return PendingError::of(PyExc_TypeError, std::move(msg)); }

}  // namespace

PyResult<Call> extract_arguments(const Params& params, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  Call call;
  call.params = &params;
  const size_t n = params.names.size();
  const size_t given = static_cast<size_t>(nargs);
  if (given > n) {
    const char* verb = given == 1 ? "was" : "were";
    if (params.required == n) {
      return std::unexpected(type_error(fmt::format("{} takes {} positional arguments but {} {} given",
                                                    params.display, n, given, verb)));
    }
    return std::unexpected(
        type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                               params.display, params.required, n, given, verb)));
  }
  for (size_t i = 0; i < given; ++i) call.slots[i] = args[i];

  const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GetItem(kwnames, k);
    std::string name = utf8_of(key);
    size_t idx = n;
    for (size_t i = 0; i < n; ++i) {
      if (name == params.names[i]) {
        idx = i;
        break;
      }
    }
    if (idx == n) {
      return std::unexpected(type_error(
          fmt::format("{} got an unexpected keyword argument '{}'", params.display, name)));
    }
    if (call.slots[idx]) {
      return std::unexpected(type_error(
          fmt::format("{} got multiple values for argument '{}'", params.display, name)));
    }
    call.slots[idx] = args[nargs + k];
  }

  std::vector<const char*> missing;
  for (size_t i = 0; i < params.required; ++i) {
    if (!call.slots[i]) missing.push_back(params.names[i]);
  }
  if (!missing.empty()) {
    std::string list;
    for (size_t i = 0; i < missing.size(); ++i) {
      if (i > 0) {
        if (missing.size() == 2) {
          list += " and ";
        } else if (i + 1 == missing.size()) {
          list += ", and ";
        } else {
          list += ", ";
        }
      }
      list += fmt::format("'{}'", missing[i]);
    }
    return std::unexpected(type_error(fmt::format("{} missing {} required positional {}: {}",
                                                  params.display, missing.size(),
                                                  missing.size() == 1 ? "argument" : "arguments",
                                                  list)));
  }
  return call;
}

// ---------------------------------------------------------------------------------------------
// Fault injection (test builds only)

#ifdef BRENLOW_FAULT_INJECTION
namespace {
// 1: fault with text, 2: fault without text, 3: fault outside the guard, 4: memory exhausted
int g_injected_fault = 0;
}
void set_injected_fault(int mode) { g_injected_fault = mode; }
void maybe_inject_fault() {
  int mode = g_injected_fault;
  if (mode == 1 || mode == 2 || mode == 4) {
    g_injected_fault = 0;
    if (mode == 1) throw InternalFault{"injected fault for testing"};
    if (mode == 4) throw std::bad_alloc();
    throw 42;  // a fault that carries no text
  }
}
static void maybe_inject_fault_outside_guard() {
  if (g_injected_fault == 3) {
    g_injected_fault = 0;
    throw InternalFault{"injected fault outside the guard"};
  }
}

namespace {
// The thread's value: 0 (null) where no call of this thread ended since the last look; 1 where
// the last one returned; 2 where it raised. Kept by a key, not a thread-local variable: it is
// noted also where the call found no memory for the thread's storage (util/thread_start.h), and
// a thread-local variable's first use would then end the process.
struct LastCallEnd {
  pthread_key_t key{};
  bool made = pthread_key_create(&key, nullptr) == 0;
};
LastCallEnd& last_call_end() {
  static LastCallEnd k;
  return k;
}
}  // namespace

PyObject* note_call_end(PyObject* result) {
  const LastCallEnd& k = last_call_end();
  const std::uintptr_t end = result || !PyErr_Occurred() ? 1 : 2;
  if (k.made) (void)pthread_setspecific(k.key, reinterpret_cast<void*>(end));
  return result;
}

std::optional<bool> take_last_call_end() {
  const LastCallEnd& k = last_call_end();
  if (!k.made) return std::nullopt;
  const auto end = reinterpret_cast<std::uintptr_t>(pthread_getspecific(k.key));
  if (end == 0) return std::nullopt;
  (void)pthread_setspecific(k.key, nullptr);
  return end == 1;
}
#endif

// ---------------------------------------------------------------------------------------------
// The frame

std::string fault_message_of_current() {
  try {
    throw;
  } catch (const InternalFault& f) {
    return f.message.empty() ? std::string("<non-string panic payload>") : f.message;
  } catch (const InputRefused& r) {
    return r.message;
  } catch (const std::exception& e) {
    std::string w = e.what();
    return w.empty() ? std::string("<non-string panic payload>") : w;
  } catch (...) {
    return "<non-string panic payload>";
  }
}

namespace {
BRENLOW_THREAD_LOCAL const char* t_call_name = nullptr;

// Threads inside a call without the interpreter lock: running its work, or on their way out
// after the interpreter ended them as they took the lock back.
std::atomic<std::size_t> g_unlocked{0};

// This thread's part of g_unlocked: given back as the thread takes the lock back, or, when the
// interpreter ends it there, as the thread ends, once it has unwound out of every call (every
// thread that calls has its storage reserved first: see util/thread_start.h). From Python 3.14 on,
// the interpreter leaves such a thread waiting for the lock for good instead: it runs nothing
// more, and its part is given back as it starts to wait.
struct UnlockedShare {
  std::size_t n = 0;
};
BRENLOW_THREAD_LOCAL UnlockedShare t_unlocked;
const AtThreadEnd g_unlocked_end{[] { g_unlocked.fetch_sub(std::exchange(t_unlocked.n, 0)); }};

// A forked child has only the thread that forked: the other threads' parts are the parent's
// calls, which the child's exit must not wait for.
void keep_own_share_in_child() { g_unlocked.store(t_unlocked.n); }
[[maybe_unused]] const bool g_fork_handler = pthread_atfork(nullptr, nullptr, keep_own_share_in_child) == 0;

// Set while this thread waits for the interpreter lock, and left set when it is ended there.
BRENLOW_THREAD_LOCAL bool t_interpreter_lost = false;

// The thread's state as it last released the lock (see LockTakenBack).
BRENLOW_THREAD_LOCAL PyThreadState* t_released_state = nullptr;
}  // namespace

bool interpreter_lost() { return t_interpreter_lost; }

PyThreadState* give_lock_up() {
  ++t_unlocked.n;
  g_unlocked.fetch_add(1);
  PyThreadState* ts = PyEval_SaveThread();
  t_released_state = ts;
  return ts;
}

void take_lock_back(PyThreadState* ts) {
  static const bool waits_for_good = Py_Version >= 0x030E0000;
  auto give_back = [] {
    --t_unlocked.n;
    g_unlocked.fetch_sub(1);
  };
  if (waits_for_good) give_back();
  t_interpreter_lost = true;
  PyEval_RestoreThread(ts);
  t_interpreter_lost = false;
  if (!waits_for_good) give_back();
}

namespace {
BRENLOW_THREAD_LOCAL ResultTurns* t_turns = nullptr;
}  // namespace

LockTakenBack::LockTakenBack() : turns_(std::exchange(t_turns, nullptr)) { take_lock_back(t_released_state); }
LockTakenBack::~LockTakenBack() {
  t_turns = turns_;
  (void)give_lock_up();
}

namespace {
// The interpreter's own sys.getswitchinterval, kept as the module was made: a replacement put in
// sys later (Python code) must not run in the middle of a call's result.
PyObject* g_switch_interval_reader = nullptr;
}  // namespace

void keep_switch_interval_reader() {
  PyObject* get = PySys_GetObject("getswitchinterval");  // borrowed
  if (!get || !PyCFunction_Check(get)) return;
  Py_INCREF(get);
  Py_XDECREF(g_switch_interval_reader);
  g_switch_interval_reader = get;
}

double LockTurns::quiet_period_ms() {
  double interval_ms = 5.0;  // the interpreter's own default
  if (PyObject* get = g_switch_interval_reader) {
    Ref seconds(PyObject_CallNoArgs(get));
    const double s = seconds ? PyFloat_AsDouble(seconds.get()) : -1.0;
    if (s > 0.0) interval_ms = s * 1000.0;
    if (s < 0.0 && PyErr_Occurred()) PyErr_Clear();
  }
  return std::max(kShortestTurnMs, 1.5 * interval_ms);
}

void LockTurns::let_go() {
  // A release that lasts this long was handed over: the lock came back from another thread.
  constexpr double kHandedOverMs = 0.1;
  const MonoTime released = mono_now();
  release_gil([] {});
  since_ = mono_now();
  period_ms_ = elapsed_ms(released, since_) >= kHandedOverMs ? kShortestTurnMs : quiet_period_ms();
}

ResultTurns::ResultTurns() : outer_(std::exchange(t_turns, this)) {}
ResultTurns::~ResultTurns() { t_turns = outer_; }
void ResultTurns::take_turn() {
  if (t_turns && t_turns->turns_.due()) t_turns->turns_.let_go();
}

ListFill::ListFill(std::size_t n) : list_(checked(PyList_New(static_cast<Py_ssize_t>(n)))) {
  PyObject_GC_UnTrack(list_.get());
}

void ListFill::set(std::size_t i, PyObject* owned) {
  PyList_SetItem(list_.get(), static_cast<Py_ssize_t>(i), checked(owned));
  if ((i & 1023) == 1023) ResultTurns::take_turn();
}

PyObject* ListFill::release() {
  PyObject_GC_Track(list_.get());
  return list_.release();
}

bool other_calls_unlocked() { return g_unlocked.load(std::memory_order_relaxed) > t_unlocked.n; }

void wait_for_unlocked_calls() {
  while (g_unlocked.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

CallName::CallName(const char* display) : previous_(t_call_name) { t_call_name = display; }
CallName::~CallName() { t_call_name = previous_; }
const char* CallName::current() { return t_call_name; }

PendingError out_of_memory_error() {
  const char* name = CallName::current();
  return PendingError::of(PyExc_MemoryError, fmt::format("out of memory in {}", name ? name : "brenlow"));
}

RunResult out_of_memory_result() { return RunResult::raise(out_of_memory_error()); }

RunResult fault_to_message(const std::string& fault_text) {
  return RunResult::msg(fmt::format("brenlow fault caught: {}", fault_text));
}

RunResult input_changed_result(const std::string& name) {
  return RunResult::raise(file_error(fmt::format("read {}: the file was cut short while it was being read "
                                                 "(changed by another process?); the result is discarded",
                                                 name),
                                     name, 0));
}

// ---------------------------------------------------------------------------------------------
// Interruption

namespace {

BRENLOW_THREAD_LOCAL Interruption* t_interruption = nullptr;

// True on the thread that runs the interpreter's signal handlers: threading.main_thread(), as
// known to the process that runs now (a fork's child has its own). Where threading is not loaded
// yet, the process's first thread (whose id is the process's; in a fork's child, the forking
// thread), which is the interpreter's unless a program embedding it started it on another: the
// module is not imported for the question, which would cost a plain script's first call
// milliseconds.
bool on_main_thread() {
  static unsigned long main_ident = 0;
  static long main_pid = -1;
  const long pid = static_cast<long>(::getpid());
  if (pid != main_pid) {
    Ref name(PyUnicode_FromString("threading"));
    Ref threading(name ? PyImport_GetModule(name.get()) : nullptr);
    if (!threading) {
      PyErr_Clear();
      return static_cast<long>(::syscall(SYS_gettid)) == pid;
    }
    Ref main(threading ? PyObject_CallMethod(threading.get(), "main_thread", nullptr) : nullptr);
    Ref ident(main ? PyObject_GetAttrString(main.get(), "ident") : nullptr);
    const unsigned long id = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
    if (PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    main_ident = id;
    main_pid = pid;
  }
  return PyThread_get_thread_ident() == main_ident;
}

}  // namespace

Interruption::Interruption()
    : previous_(t_interruption),
      request_(on_main_thread() ? &Interruption::probe : nullptr, this),
      scope_(&request_, true) {
  t_interruption = this;
}

Interruption::~Interruption() { t_interruption = previous_; }

bool Interruption::check_now() {
  if (!raised() && PyErr_CheckSignals() < 0) {
    error_ = PendingError::fetch();
    request_.raise();
  }
  if (!raised() && ::getpid() != pid_) {
    // A signal handler forked and returned in the child: the call's other threads, and what they
    // held, stayed with the parent, where the call goes on.
    const char* name = CallName::current();
    error_ = PendingError::of(fault_exception(),
                              fmt::format("{} was under way when a signal handler forked the process: it goes on "
                                          "in the parent only, and ends in the child",
                                          name ? name : "the call"));
    request_.raise();
  }
  return raised();
}

bool Interruption::probe(void* self) {
  // The calling thread, mostly with the lock released: taken for the check only. A thread forking
  // holds it across the fork, which may wait for this thread's work: the work is left meanwhile.
  const PoolPause pause;
  const PyGILState_STATE gil = PyGILState_Ensure();
  const bool raised = static_cast<Interruption*>(self)->check_now();
  PyGILState_Release(gil);
  return raised;
}

void stop_before_publish() {
  if (t_interruption && t_interruption->check_now()) throw Stopped{};
}

PyObject* finish_call(RunResult r) {
  switch (r.kind) {
    case RunResult::Kind::Object:
      return r.object.release();
    case RunResult::Kind::Raise:
      r.error.restore();
      return nullptr;
    case RunResult::Kind::Message:
      PendingError::of(brenlow_error(), r.message).restore();
      return nullptr;
  }
  return nullptr;
}

PyObject* call_out_of_memory(const char* display) {
  PyErr_Format(PyExc_MemoryError, "out of memory in %s", display);
  return nullptr;
}

PyObject* fault_outside_guard() {
  PendingError::of(fault_exception(), fault_message_of_current()).restore();
  return nullptr;
}

namespace {
// Says, on the call during which it happened, that the worker pool could not start, why (memory
// ran out, or the system refused a thread: a limit on threads), and that the process runs
// serially from now on. The call's own outcome stands, unless warnings are made errors and the
// call succeeded.
PyObject* with_pool_notice(PyObject* result) {
  const std::optional<PoolStartFailure> failure = pool_take_start_failure();
  if (!failure) return result;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  std::string text;
  try {
    const std::string why = failure->refused != 0
                                ? fmt::format(": the system refused to start a thread: {};",
                                              IoError::os(failure->refused).render())
                                : std::string(" for want of memory:");
    text = fmt::format("brenlow could not start its worker threads{} this process runs every call on one thread "
                       "from now on",
                       why);
  } catch (...) {
  }
  const int warned = PyErr_WarnEx(PyExc_RuntimeWarning,
                                  text.empty() ? "brenlow could not start its worker threads: "
                                                 "this process runs every call on one thread from now on"
                                               : text.c_str(),
                                  1);
  if (warned < 0 && result) {
    Py_DECREF(result);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return nullptr;
  }
  if (warned < 0) PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return result;
}
}  // namespace

namespace {
PyObject* run_call(const Params& params, Body body, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
#ifdef BRENLOW_FAULT_INJECTION
    maybe_inject_fault_outside_guard();
#endif
    if (!reserve_thread_storage_between_forks()) return call_out_of_memory(params.display);
    CallName name(params.display);
    auto bound = extract_arguments(params, args, nargs, kwnames);
    if (!bound) {
      bound.error().restore();
      return nullptr;
    }
    return with_pool_notice(finish_call(body(*bound)));
  } catch (const ThreadExit&) {
    throw;
  } catch (const std::bad_alloc&) {
    return call_out_of_memory(params.display);
  } catch (...) {
    return fault_outside_guard();
  }
}
}  // namespace

PyObject* ffi_trampoline(const Params& params, Body body, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return note_call_end(run_call(params, body, args, nargs, kwnames));
}

PyObject* checked(PyObject* obj) {
  if (!obj) {
    // The interpreter ran out of memory: raised as MemoryError naming the call, like our own.
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
      PyErr_Clear();
      throw std::bad_alloc();
    }
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
    throw InternalFault{"the interpreter could not create a result object"};
  }
  return obj;
}

PyObject* new_str(std::string_view s) {
  return checked(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}
PyObject* new_int(int64_t v) { return checked(PyLong_FromLongLong(v)); }
PyObject* new_uint(uint64_t v) { return checked(PyLong_FromUnsignedLongLong(v)); }
PyObject* new_float(double v) { return checked(PyFloat_FromDouble(v)); }

PyObject* SharedFloats::get(double x) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  // Two slots a hash: the one used last first. Two values of one hash that take turns row after
  // row (one slot each) would otherwise make an object each time.
  const size_t at = static_cast<size_t>((bits * 0x9E3779B97F4A7C15ull) >> (64 - kSlotsLog2)) & ~size_t{1};
  Slot* pair = &slots_[at];
  for (int k = 0; k < 2; ++k) {
    if (pair[k].object && pair[k].bits == bits) {
      if (k == 1) std::swap(pair[0], pair[1]);
      Py_INCREF(pair[0].object.get());
      return pair[0].object.get();
    }
  }
  PyObject* made = new_float(x);
  Py_INCREF(made);
  pair[1] = std::move(pair[0]);
  pair[0].object = Ref(made);
  pair[0].bits = bits;
  return made;
}
PyObject* new_bytes(std::string_view b) {
  return checked(PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size())));
}

PyResult<void> dict_set(PyObject* d, const char* key, PyObject* value) {
  Ref v(value);
  if (PyDict_SetItemString(d, key, v.get()) < 0) return std::unexpected(PendingError::fetch());
  return {};
}

// ---------------------------------------------------------------------------------------------
// Conversions

std::string type_name(PyObject* obj) {
  PyObject* n = PyType_GetName(Py_TYPE(obj));
  if (!n) {
    PyErr_Clear();
    return "object";
  }
  std::string s = utf8_of(n);
  Py_DECREF(n);
  return s;
}

PendingError not_instance_error(PyObject* obj, const char* expected) {
  if (obj == Py_None) return type_error(fmt::format("'None' is not an instance of '{}'", expected));
  return type_error(fmt::format("'{}' object is not an instance of '{}'", type_name(obj), expected));
}

namespace {

// Attaches the note naming the parameter to an exception instance (best effort).
void add_note(PyObject* instance, const char* param) {
  std::string note = fmt::format("while processing '{}'", param);
  PyObject* r = PyObject_CallMethod(instance, "add_note", "s", note.c_str());
  if (!r) {
    PyErr_Clear();
    return;
  }
  Py_DECREF(r);
}

PendingError with_note(PendingError e, const char* param) {
  if (!e.instance) {
    e.restore();
    e = PendingError::fetch();
  }
  if (e.instance) add_note(e.instance.get(), param);
  return e;
}

PendingError str_as_sequence_error() {
  return type_error("'str' object cannot be converted to a sequence");
}

}  // namespace

PendingError argument_error(const char* param) { return with_note(PendingError::fetch(), param); }

PyResult<std::string> to_text(PyObject* obj, const char* param) {
  if (!PyUnicode_Check(obj)) return std::unexpected(with_note(not_instance_error(obj, "str"), param));
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(obj, &n);
  if (!p) return std::unexpected(argument_error(param));
  return std::string(p, static_cast<size_t>(n));
}

PyResult<std::optional<std::string>> to_opt_text(PyObject* obj, const char* param) {
  if (!obj || obj == Py_None) return std::optional<std::string>();
  auto t = to_text(obj, param);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

PendingError embedded_null_error(const char* param) {
  return with_note(PendingError::of(PyExc_ValueError, "embedded null byte"), param);
}

PyResult<std::string> to_path_text(PyObject* obj, const char* param) {
  // An os.PathLike (pathlib.Path, ...) stands for the text its __fspath__ gives, as os.fspath
  // takes it; everything else is converted as text (bytes paths are refused like any non-str).
  Ref fspath;
  if (!PyUnicode_Check(obj) && !PyBytes_Check(obj) &&
      PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__fspath__")) {
    fspath = Ref(PyOS_FSPath(obj));
    if (!fspath) return std::unexpected(argument_error(param));
    obj = fspath.get();
  }
  return to_text(obj, param);
}

PyResult<std::optional<std::string>> to_opt_path_text(PyObject* obj, const char* param) {
  if (!obj || obj == Py_None) return std::optional<std::string>();
  auto t = to_path_text(obj, param);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

PyResult<std::string> to_path(PyObject* obj, const char* param) {
  auto t = to_path_text(obj, param);
  if (t && t->find('\0') != std::string::npos) return std::unexpected(embedded_null_error(param));
  return t;
}

PyResult<std::optional<std::string>> to_opt_path(PyObject* obj, const char* param) {
  if (!obj || obj == Py_None) return std::optional<std::string>();
  auto t = to_path(obj, param);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

PyResult<bool> to_flag(PyObject* obj, const char* param) {
  if (PyBool_Check(obj)) return obj == Py_True;
  // A NumPy boolean scalar, taken by its __bool__.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  PyObject* mod = PyObject_GetAttrString(type, "__module__");
  if (!mod) PyErr_Clear();
  bool numpy_bool = false;
  if (mod && PyUnicode_Check(mod) && utf8_of(mod) == "numpy") {
    std::string n = type_name(obj);
    numpy_bool = n == "bool_" || n == "bool";
  }
  Py_XDECREF(mod);
  if (numpy_bool) {
    int t = PyObject_IsTrue(obj);
    if (t < 0) return std::unexpected(argument_error(param));
    return t == 1;
  }
  return std::unexpected(with_note(not_instance_error(obj, "bool"), param));
}

PyResult<uint64_t> to_count(PyObject* obj, const char* param) {
  Ref idx;
  if (PyLong_Check(obj)) {
    idx = Ref::borrow(obj);
  } else {
    idx = Ref(PyNumber_Index(obj));
    if (!idx) return std::unexpected(argument_error(param));
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    return std::unexpected(argument_error(param));
  }
  return static_cast<uint64_t>(v);
}

PyResult<double> to_float(PyObject* obj, const char* param) {
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) return std::unexpected(argument_error(param));
  return v;
}

namespace {

// Iterates a sequence (not a str), calling item(obj) for each element.
template <class F>
PyResult<void> for_each_item(PyObject* obj, F&& item) {
  if (PyUnicode_Check(obj)) return std::unexpected(str_as_sequence_error());
  if (!PySequence_Check(obj)) return std::unexpected(not_instance_error(obj, "Sequence"));
  Ref it(PyObject_GetIter(obj));
  if (!it) return std::unexpected(PendingError::fetch());
  while (true) {
    Ref x(PyIter_Next(it.get()));
    if (!x) {
      if (PyErr_Occurred()) return std::unexpected(PendingError::fetch());
      break;
    }
    auto r = item(x.get());
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

PyResult<std::string> byte_buffer(PyObject* obj) {
  if (PyBytes_Check(obj)) {
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(obj, &p, &n) < 0) return std::unexpected(PendingError::fetch());
    return std::string(p, static_cast<size_t>(n));
  }
  if (PyByteArray_Check(obj)) {
    return std::string(PyByteArray_AsString(obj), static_cast<size_t>(PyByteArray_Size(obj)));
  }
  std::string out;
  auto r = for_each_item(obj, [&](PyObject* x) -> PyResult<void> {
    Ref idx(PyNumber_Index(x));
    if (!idx) return std::unexpected(PendingError::fetch());
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return std::unexpected(PendingError::fetch());
    if (overflow != 0 || v < 0 || v > 255) {
      return std::unexpected(
          PendingError::of(PyExc_OverflowError, "byte value out of range (expected 0 to 255)"));
    }
    out.push_back(static_cast<char>(v));
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace

PyResult<std::vector<std::string>> to_text_list(PyObject* obj, const char* param) {
  std::vector<std::string> out;
  auto r = for_each_item(obj, [&](PyObject* x) -> PyResult<void> {
    if (!PyUnicode_Check(x)) return std::unexpected(not_instance_error(x, "str"));
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(x, &n);
    if (!p) return std::unexpected(PendingError::fetch());
    out.emplace_back(p, static_cast<size_t>(n));
    return {};
  });
  if (!r) return std::unexpected(with_note(std::move(r.error()), param));
  return out;
}

PyResult<std::string> to_byte_buffer(PyObject* obj, const char* param) {
  auto r = byte_buffer(obj);
  if (!r) return std::unexpected(with_note(std::move(r.error()), param));
  return r;
}

PyResult<std::vector<std::string>> to_byte_buffer_list(PyObject* obj, const char* param) {
  std::vector<std::string> out;
  auto r = for_each_item(obj, [&](PyObject* x) -> PyResult<void> {
    auto b = byte_buffer(x);
    if (!b) return std::unexpected(std::move(b.error()));
    out.push_back(std::move(*b));
    return {};
  });
  if (!r) return std::unexpected(with_note(std::move(r.error()), param));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Error constructors

PendingError open_editable_error(std::string_view path, const IoError& io_error) {
  return file_error(fmt::format("open_editable {}: {}", path, io_error.render()), path,
                    io_error.system_code());
}

PendingError hotswap_error(std::string_view failure) {
  return PendingError::of(PyExc_ValueError, fmt::format("hotswap: {}", failure));
}

PendingError write_error(std::string_view path, const IoError& io_error) {
  return file_error(fmt::format("write {}: {}", path, io_error.render()), path,
                    io_error.system_code());
}

PendingError write_error(std::string_view path, std::string_view io_error) {
  return file_error(fmt::format("write {}: {}", path, io_error), path, 0);
}

PendingError ids_error_to_py(const ids::IdsError& e) {
  const std::string text = ids::fmt_ids_error(e);
  PyObject* cls = nullptr;
  std::vector<std::pair<const char*, Ref>> attrs;
  auto opt_u32 = [](const std::optional<uint32_t>& v) {
    return v ? Ref(checked(PyLong_FromUnsignedLong(*v))) : Ref::borrow(Py_None);
  };
  if (auto* inv = std::get_if<ids::IdsInvalid>(&e)) {
    cls = ids_invalid_error();
    attrs.emplace_back("path", Ref(new_str(inv->path)));
    attrs.emplace_back("line", opt_u32(inv->line));
  } else if (auto* uns = std::get_if<ids::IdsUnsupported>(&e)) {
    cls = ids_unsupported_error();
    attrs.emplace_back("feature", Ref(new_str(uns->feature)));
    attrs.emplace_back("spec_index", opt_u32(uns->spec_index));
  } else if (auto* unit = std::get_if<ids::IdsMissingUnit>(&e)) {
    cls = ids_unit_error();
    attrs.emplace_back("unit_type", Ref(new_str(unit->unit_type)));
  } else {
    cls = brenlow_error();
  }
  Ref msg(new_str(text));
  Ref inst(PyObject_CallFunctionObjArgs(cls, msg.get(), nullptr));
  if (!inst) return PendingError::fetch();
  for (auto& [name, value] : attrs) {
    if (PyObject_SetAttrString(inst.get(), name, value.get()) < 0) return PendingError::fetch();
  }
  PendingError pe;
  pe.type = Ref::borrow(cls);
  pe.instance = std::move(inst);
  return pe;
}

}  // namespace brenlow::py
