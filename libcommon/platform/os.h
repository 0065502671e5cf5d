// os.h: the few plain questions to the operating system that the programs
// ask outside the console, the sockets, the files and the child processes.
// Any thread may call them.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string>

#include "libcommon/error.h"

namespace common {

// The machine's host name.
Result<std::string> HostName();
// The home folder the password database gives the process's user; empty
// when it has none.
std::string UserDatabaseHome();
// The running executable's path as /proc/self/exe names it; the error is
// "readlink /proc/self/exe: ...".
Result<std::string> ExecutableLink();
// How many descriptors the process may have open; 0 when unlimited or unknown.
size_t OpenFileLimit();
// Lets the memory allocator keep up to `bytes` of freed memory at the top of
// each of its heaps (one per thread that allocates a lot, at most) for the
// process's next allocations instead of handing it back to the system at
// once; never more than the process had in use at its peak. For a program
// that frees and allocates large buffers at a high rate, every buffer handed
// back comes again as fresh pages, each one faulted in and cleared. Blocks of
// up to `bytes` (32 MiB at most, the allocator's limit) come from the heaps
// too, so that they are kept as well. Call it at start, before other threads
// run.
void KeepFreedMemory(size_t bytes);
// Waits up to `timeout` until one of `fds` is readable; the number of
// readable ones, 0 on time-out or when a signal cut the wait short. A
// failure says "<what>: <reason>".
Result<int> WaitReadable(std::initializer_list<int> fds, std::chrono::milliseconds timeout,
                         const char* what = "poll");

}  // namespace common
