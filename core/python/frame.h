#pragma once
// The call frame shared by every module function: argument binding and conversion, the fault
// guard, releasing the interpreter lock, and turning a body's RunResult into a return value or a
// raised exception.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ids/ids_error.h"
#include "platform/guarded_map.h"
#include "platform/io_error.h"
#include "util/clock.h"
#include "util/quote.h"
#include "util/result.h"
#include "util/stop.h"

namespace brenlow::py {

// While Python exits, the interpreter ends a daemon thread that takes its lock back
// (PyEval_RestoreThread) instead of returning to it. With glibc the thread then unwinds to its
// start with the forced unwind of pthread_exit: every catch-all on the way must rethrow it
// (catch ThreadExit first), and no noexcept frame, such as a destructor, may take the lock back.
// From then on the thread holds no lock and interpreter_lost() is true on it: nothing on its way
// out touches a Python object or the lock (references are let go of without a decrement).
bool interpreter_lost();
#if defined(__GLIBCXX__)
using ThreadExit = abi::__forced_unwind;
#else
struct ThreadExit {};  // other runtimes end the thread without unwinding it
#endif

// An owned reference (or null).
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : p_(owned) {}
  static Ref borrow(PyObject* b) {
    Py_XINCREF(b);
    return Ref(b);
  }
  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_ && !interpreter_lost()) Py_DECREF(p_);
  }
  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// A Python exception ready to raise: a class with its message, or an instance already made.
struct PendingError {
  Ref type;
  std::string message;
  Ref instance;

  static PendingError of(PyObject* cls, std::string msg) {
    return PendingError{Ref::borrow(cls), std::move(msg), Ref()};
  }
  // Takes the interpreter's current exception (which must be set) and clears it.
  static PendingError fetch();
  // Sets this error as the interpreter's current exception.
  void restore() const;
};

template <class T>
using PyResult = std::expected<T, PendingError>;

// What a function body gives back.
struct RunResult {
  enum class Kind { Object, Raise, Message };
  Kind kind = Kind::Object;
  Ref object;
  PendingError error;
  std::string message;
  // Outputs still under their temporary names, renamed into place by fault_guard once the work
  // has returned and its own state is gone (see there); gives the error to raise instead of the
  // result when a rename fails. Dropped unrun, the temporaries are removed.
  using Publish = std::move_only_function<std::optional<PendingError>()>;
  Publish publish;

  // This result, once `p` has published its outputs.
  RunResult then_publish(Publish p) && {
    publish = std::move(p);
    return std::move(*this);
  }

  static RunResult ok(PyObject* new_ref);  // the new reference must not be null
  static RunResult ok(Ref obj) { return ok(obj.release()); }
  static RunResult raise(PendingError e) {
    RunResult r;
    r.kind = Kind::Raise;
    r.error = std::move(e);
    return r;
  }
  static RunResult msg(std::string m) {
    RunResult r;
    r.kind = Kind::Message;
    r.message = std::move(m);
    return r;
  }
};

// Exception classes, created once per process.
PyObject* brenlow_error();
PyObject* ids_invalid_error();
PyObject* ids_unsupported_error();
PyObject* ids_unit_error();
PyObject* fault_exception();

// A function's parameters: display name, names in order, required leading count.
struct Params {
  const char* display;  // "index_ifc()"
  std::vector<const char*> names;
  size_t required;
};

inline constexpr size_t kMaxParams = 8;

// One call: the parameter slots after binding (borrowed; null when not passed).
struct Call {
  const Params* params = nullptr;
  std::array<PyObject*, kMaxParams> slots{};
  PyObject* slot(size_t i) const { return slots[i]; }
  bool given(size_t i) const { return slots[i] != nullptr; }
  // The slot of an optional parameter, treating None as not given.
  bool given_not_none(size_t i) const { return slots[i] != nullptr && slots[i] != Py_None; }
};

using Body = RunResult (*)(Call&);

// Binds the call's arguments to the parameter slots; TypeError texts are the interpreter's own.
PyResult<Call> extract_arguments(const Params& params, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);

// Turns a body's result into the value returned to the interpreter (null with the exception set).
PyObject* finish_call(RunResult r);
// Called from inside a catch block: raises the caught fault as FaultException; returns null.
PyObject* fault_outside_guard();
// Raises MemoryError naming the call `display` ("index_ifc()"); returns null. For a call that
// cannot begin: its thread's storage could not be reserved (see util/thread_start.h).
PyObject* call_out_of_memory(const char* display);

// The frame every module function's entry point hands its body to.
PyObject* ffi_trampoline(const Params& params, Body body, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames);

// How the calling thread's module function call (or PointCloudIter.__next__) ended, noted as it
// hands `result` back to the interpreter: returned (a value, or the iterator's end) or raised. A
// signal handler that the interpreter runs right after the call returned raises in the caller's
// script although the call returned, its outputs published: a test asks the call itself
// (_last_call_returned(), test builds only).
#ifdef BRENLOW_FAULT_INJECTION
PyObject* note_call_end(PyObject* result);
// True when the thread's last call returned, false when it raised; absent when no call of the
// thread has ended since the last look, which forgets it.
std::optional<bool> take_last_call_end();
#else
inline PyObject* note_call_end(PyObject* result) { return result; }
#endif

// ---- conversions: each failure carries the note "while processing '<param>'" ----
PyResult<std::string> to_text(PyObject* obj, const char* param);
PyResult<std::optional<std::string>> to_opt_text(PyObject* obj, const char* param);  // None/null: empty
// A file-system path: a str or an os.PathLike giving one (through os.fspath), refused with
// ValueError "embedded null byte" when it holds a NUL (the system would see the name cut at that
// byte).
PyResult<std::string> to_path(PyObject* obj, const char* param);
// The text of a str or an os.PathLike, for a path that is only named, never opened.
PyResult<std::string> to_path_text(PyObject* obj, const char* param);
PyResult<std::optional<std::string>> to_opt_path_text(PyObject* obj, const char* param);  // None/null: empty
PyResult<std::optional<std::string>> to_opt_path(PyObject* obj, const char* param);  // None/null: empty
// The ValueError of a path holding a NUL byte, with the note naming `param`.
PendingError embedded_null_error(const char* param);
PyResult<bool> to_flag(PyObject* obj, const char* param);
PyResult<uint64_t> to_count(PyObject* obj, const char* param);
PyResult<double> to_float(PyObject* obj, const char* param);
PyResult<std::vector<std::string>> to_text_list(PyObject* obj, const char* param);
PyResult<std::string> to_byte_buffer(PyObject* obj, const char* param);
PyResult<std::vector<std::string>> to_byte_buffer_list(PyObject* obj, const char* param);

// Wraps the current exception as a conversion failure of `param` (adds the note).
PendingError argument_error(const char* param);
// A TypeError "'<type>' object is not an instance of '<expected>'" ("'None' is not..." for None).
PendingError not_instance_error(PyObject* obj, const char* expected);

// Text of an object's type name (for messages).
std::string type_name(PyObject* obj);

// ---- the fault guard ----
std::string fault_message_of_current();  // called from inside a catch block
RunResult fault_to_message(const std::string& fault_text);
// MemoryError naming the module function this thread is running (see CallName).
PendingError out_of_memory_error();
RunResult out_of_memory_result();

// Names the module function a thread is running, for messages that no body words itself (out of
// memory). Set by the frame for the length of a call; calls nest (a __fspath__ or __index__ may
// call another function).
class CallName {
 public:
  explicit CallName(const char* display);
  ~CallName();
  CallName(const CallName&) = delete;
  CallName& operator=(const CallName&) = delete;
  static const char* current();  // "index_ifc()"; null outside a call

 private:
  const char* previous_;
};
// The result of a call whose input file was cut short while it was read (named by `name`).
RunResult input_changed_result(const std::string& name);

// Ctrl-C during a call (util/stop.h): for the call's length, its work asks now and then, on the
// calling thread, whether a signal is pending, and runs the handlers; once one raises
// (KeyboardInterrupt), the work stops at its next stop point and the call raises that exception,
// whatever the work gave. Only the main thread runs signal handlers: on any other nothing is asked.
class Interruption {
 public:
  Interruption();  // with the lock held
  ~Interruption();
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;

  bool raised() const { return request_.raised(); }
  // The handler's exception.
  RunResult result() { return RunResult::raise(std::move(error_)); }

  // With the lock held: runs the pending handlers; true (the exception kept) when one raised.
  bool check_now();

 private:
  static bool probe(void* self);

  Interruption* previous_;
  pid_t pid_ = ::getpid();  // the process the call began in
  StopRequest request_;
  StopScope scope_;
  PendingError error_;
};

// Called with the lock held right before a call's outputs are renamed into place (by fault_guard,
// once the work returned its result and RunResult::publish): throws Stopped when the outputs must
// not be published, because the call was asked to stop or a signal handler run now raised. A call
// that publishes then returns at once.
void stop_before_publish();

// The rhythm of a result made with the interpreter lock held beside other threads' work: the lock
// is let go for a moment now and then, so that a thread waiting for it (running Python code, or
// forking) takes its turn then, not after the whole result. Never inside work that took the lock
// back for a moment (LockTakenBack).
//
// A thread waiting for the lock asks for it only once it has waited the interpreter's switch
// interval (sys.getswitchinterval()) with no other thread taking it, and each release of the lock
// starts that wait anew; a release nobody asked for is taken back at once by the releasing thread,
// and one asked for is handed over (the release then lasts until the lock comes back). So after a
// turn handed over (threads are queueing for the lock) the next comes after kShortestTurnMs; after
// one taken back at once, only once the lock has been held half as long again as the switch
// interval, so that a lone waiting thread has asked by then, and gets it.
class LockTurns {
 public:
  explicit LockTurns(bool on) : on_(on), since_(mono_now()) {}
  bool due() const { return on_ && ms_since(since_) >= period_ms_; }
  void let_go();

 private:
  static constexpr double kShortestTurnMs = 1.0;
  static double quiet_period_ms();  // read with the lock held
  bool on_;
  double period_ms_ = kShortestTurnMs;
  MonoTime since_;
};

// Keeps the interpreter's sys.getswitchinterval for LockTurns; called as the module is made.
void keep_switch_interval_reader();

// Turns (LockTurns) taken by this thread's list builders (ListFill) for the object's life: every
// call's work (fault_guard) has one. Inside LockTakenBack none is taken.
class ResultTurns {
 public:
  ResultTurns();
  ~ResultTurns();
  ResultTurns(const ResultTurns&) = delete;
  ResultTurns& operator=(const ResultTurns&) = delete;
  // Lets the lock go if this thread's turn is due.
  static void take_turn();

 private:
  LockTurns turns_{true};
  ResultTurns* outer_;
};

// A new list of n items, filled slot by slot, that takes this thread's turns (ResultTurns) every
// 1,024 items. Until it is whole (release) it is kept off the collector's lists, so that no other
// thread reaches it (gc.get_objects()) with empty slots while the lock is let go. Its items stay
// safe meanwhile: the collector counts the list's references to them as outside ones.
class ListFill {
 public:
  explicit ListFill(std::size_t n);
  // Puts `owned` (a new reference, taken over) in slot i; null, the interpreter could not make it,
  // is thrown as checked() throws it.
  void set(std::size_t i, PyObject* owned);
  // The list (a new reference), whose every slot must be set.
  PyObject* release();

 private:
  Ref list_;
};

// Runs a body's work. An internal fault inside it becomes a BrenlowError naming the fault; input
// refused part way (InputRefused) a BrenlowError with the refusal's own text. A model file mapped
// during the work that another process cut short meanwhile makes the call fail with OSError,
// whatever the work gave: its result was computed from bytes that are gone.
template <class F>
RunResult fault_guard(F&& work) {
  platform::InputWatch watch;
  Interruption interruption;
  const ResultTurns turns;
  RunResult result;
  try {
#ifdef BRENLOW_FAULT_INJECTION
    void maybe_inject_fault();
    maybe_inject_fault();
#endif
    result = work();
    if (RunResult::Publish publish = std::move(result.publish)) {
      result.publish = nullptr;
      // The work has returned, and with it went its state (freeing the meshes of a large model
      // takes tens of milliseconds): only the renames now stand between the last look for a
      // pending signal and the return, so a signal seldom comes after the outputs are in place.
      // Outputs made from an input cut short meanwhile replace nothing.
      if (result.kind == RunResult::Kind::Object && !watch.changed_input()) {
        stop_before_publish();
        if (auto failed = publish()) result = RunResult::raise(std::move(*failed));
      }
    }
  } catch (const ThreadExit&) {
    throw;
  } catch (const Stopped&) {
    // The handler's exception is raised below.
  } catch (const InputRefused& refused) {
    result = RunResult::msg(refused.message);
  } catch (const std::bad_alloc&) {
    result = out_of_memory_result();
  } catch (...) {
    result = fault_to_message(fault_message_of_current());
  }
  // Whatever the work gave once it was asked to stop (a fault of its unwinding, say), the call
  // raises the handler's exception.
  if (interruption.raised()) return interruption.result();
  if (auto changed = watch.changed_input()) return input_changed_result(*changed);
  return result;
}

// Releases the interpreter lock for a call's work, and takes it back (see interpreter_lost).
PyThreadState* give_lock_up();
void take_lock_back(PyThreadState* ts);

// Takes the interpreter lock back for the object's life, from inside work that release_gil runs
// (a step of the work that needs the interpreter for a moment), and releases it again as the
// object goes. It is taken back as release_gil takes it: while Python exits, the thread is ended
// there (interpreter_lost() is then true on it). The lock is taken with the thread's own state,
// the one release_gil saved, which lives on while the interpreter tears down what would find or
// make a thread's state anew (PyGILState_Ensure then finds none, and makes one for no
// interpreter).
class ResultTurns;
class LockTakenBack {
 public:
  LockTakenBack();
  ~LockTakenBack();
  LockTakenBack(const LockTakenBack&) = delete;
  LockTakenBack& operator=(const LockTakenBack&) = delete;

 private:
  ResultTurns* turns_;  // the thread's, out of play while the lock is taken back (see ResultTurns)
};
// Whether a thread other than this one is inside a call without the interpreter lock (a snapshot).
bool other_calls_unlocked();
// Waits until no thread is inside a call without the interpreter lock. Run at interpreter exit,
// when the threads still working are daemon threads that the interpreter ends as they take the
// lock back, and before the process tears down the libraries their work uses.
void wait_for_unlocked_calls();

// Runs `work` with the interpreter lock released; the lock is taken back also when it throws.
// On a thread the interpreter has ended (unwinding, see interpreter_lost) the work just runs.
template <class F>
auto release_gil(F&& work) -> decltype(work()) {
  using R = decltype(work());
  if (interpreter_lost()) return work();
  PyThreadState* ts = give_lock_up();
  // Taken back outside the try block: the thread may be ended there.
  if constexpr (std::is_void_v<R>) {
    try {
      work();
    } catch (...) {
      // A thread ended while the work took the lock back (LockTakenBack) unwinds without it.
      if (!interpreter_lost()) take_lock_back(ts);
      throw;
    }
    take_lock_back(ts);
  } else {
    std::optional<R> r;
    try {
      r.emplace(work());
    } catch (...) {
      if (!interpreter_lost()) take_lock_back(ts);
      throw;
    }
    take_lock_back(ts);
    return std::move(*r);
  }
}

// Lets go of parts of a call's own state (no Python object in them) with the interpreter lock
// released, each moved out and destroyed there: freeing the meshes or rows of a large model, or
// unmapping it, beside other threads' work takes from tens of milliseconds to seconds, which no
// thread waiting for the lock should wait out with it.
template <class... T>
void let_go_unlocked(T&... parts) {
  release_gil([&] { (void)std::tuple<std::remove_cvref_t<T>...>(std::move(parts)...); });
}

// A new Python object, or an internal fault when the interpreter could not make it.
PyObject* checked(PyObject* obj);

// Builders used by result dicts; each throws an internal fault when the interpreter fails.
PyObject* new_str(std::string_view s);
PyObject* new_int(int64_t v);
PyObject* new_uint(uint64_t v);
PyObject* new_float(double v);
PyObject* new_bytes(std::string_view b);
// Sets d[key] = value (a new reference, stolen). A failed insertion is returned as the error.
PyResult<void> dict_set(PyObject* d, const char* key, PyObject* value);

// The float objects of a result's rows: a value made a little before is the same object again.
// A model's numbers repeat in row after row (a storey's elevation, a grid's lines, the area of a
// member size, the normals of square surfaces): millions of float objects are a few thousand, and
// the rows are made in a fraction of the time and memory. Which values are remembered: the two
// used last of each hash of the bit pattern (1,024 slots in pairs), so -0.0 and 0.0, or two NaNs,
// stay apart.
class SharedFloats {
 public:
  // A float object of x (a new reference).
  PyObject* get(double x);

 private:
  static constexpr unsigned kSlotsLog2 = 10;
  struct Slot {
    std::uint64_t bits = 0;
    Ref object;
  };
  std::array<Slot, size_t{1} << kSlotsLog2> slots_;
};

// ---- error constructors ----
// A failed operation on a named file, raised as the OSError subclass that the system's error
// number calls for (FileNotFoundError, IsADirectoryError, PermissionError, ...; OSError itself
// without a number) with errno, strerror and filename set. Its text stays `message` alone: the
// class is a subclass of the built-in one that shows its message as it is (see file_errors.cpp).
// An operation the system refused for lack of memory (ENOMEM: a map of the file among them) is
// out of memory: MemoryError naming the call.
PendingError file_error(std::string_view message, std::string_view path, int os_code);
PendingError file_error(const FileError& e);
// The exception instance behind file_error (null with the exception set on failure); also what
// a pickled one is rebuilt through. `filename` may be None.
PyObject* new_file_error(int os_code, PyObject* message, PyObject* filename);
// The module's _rebuild_error function (borrowed; null before the module is executed).
PyObject* rebuild_error_function();

PendingError open_editable_error(std::string_view path, const IoError& io_error);
PendingError hotswap_error(std::string_view failure);
PendingError write_error(std::string_view path, const IoError& io_error);
PendingError write_error(std::string_view path, std::string_view io_error);
PendingError ids_error_to_py(const ids::IdsError& e);

using brenlow::quote_escaped;  // caller text quoted for messages

}  // namespace brenlow::py
