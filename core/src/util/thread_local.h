#pragma once
// A thread-local variable of ours: in the block the C library sets aside for each thread as it
// makes the thread (and, as the module loads, for the threads already there), never in one the
// loader allocates at a thread's first use, which ends the process when memory is short there
// (util/thread_start.h). Its type has no destructor: the C library registers one at a thread's
// first use, and ends the process when it finds no memory for that. Ours are few and small; the
// module fails to load, saying so, where that block has no room for them.
//
// The model is given per variable, not for whole files: a file that uses a thread-local variable
// of another library (the C++ runtime's, inside std::call_once) must reach it as that library's
// own code does, or the module could not load once that library has allocated its block lazily.
#define BRENLOW_THREAD_LOCAL thread_local __attribute__((tls_model("initial-exec")))
