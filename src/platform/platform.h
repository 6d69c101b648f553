// platform.h - the operating-system services the library uses, behind one seam.
//
// The library includes no system header; everything it needs of the system is
// declared here and implemented once per system (platform_posix.cpp on Linux).
// Every function may be called from any thread unless its comment says
// otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

// An unnamed manual-reset event: an eventfd descriptor, never 0. It is the
// same value hosts and providers know as KVX_EVENT.
using Event = intptr_t;

constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr int kWaitTimeout = -1;
constexpr int kWaitFailed = -2;
constexpr uint32_t kMaxWaitEvents = 20;

// A new event, signalled or not; 0 on failure.
Event EventCreate(bool signalled);
// Signals / clears the event; false on failure.
bool EventSet(Event event);
bool EventReset(Event event);
// True when signalled; never waits and never clears.
bool EventIsSet(Event event);
// Waits until the event is signalled (without clearing it) or timeoutMs has
// passed (kInfinite: no limit). Returns 0 when signalled, kWaitTimeout or
// kWaitFailed.
int EventWait(Event event, uint32_t timeoutMs);
// Waits until any of count (1..kMaxWaitEvents) events is signalled. Returns
// the index of the lowest signalled one, kWaitTimeout or kWaitFailed.
int EventWaitAny(const Event* events, uint32_t count, uint32_t timeoutMs);
// Bit i set for each of count (1..kMaxWaitEvents) events that is signalled,
// all tested at once; never waits and never clears. 0 on failure.
uint32_t EventsSignalled(const Event* events, uint32_t count);
void EventClose(Event event);

// A named manual-reset event shared by every process of the same user that
// opens the same name (a process-shared word in POSIX shared memory named
// after the event and the user id, mode 0600, waited on with futexes). As a
// kernel named event, it exists while some process holds it open.
struct NamedEvent;
// Opens the event, or creates it when no process holds it (also when a
// former holder ended without closing it): it is then signalled when
// initiallySignalled is true. Null on failure.
NamedEvent* NamedEventOpen(const wchar_t* name, bool initiallySignalled);
bool NamedEventSet(NamedEvent* event);
bool NamedEventReset(NamedEvent* event);
bool NamedEventIsSet(NamedEvent* event);
int NamedEventWait(NamedEvent* event, uint32_t timeoutMs);  // as EventWait
// Closes this holder's view; the event ends with its last holder.
void NamedEventClose(NamedEvent* event);

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

struct Thread;
using ThreadProc = uint32_t (*)(void* parameter);

// Starts proc(parameter) at once. Stores the thread's kernel id in *threadId
// when threadId is not null. Null on failure.
Thread* ThreadStart(ThreadProc proc, void* parameter, uint32_t* threadId);
// Waits for the thread's end; true when it has ended (also when it had ended
// before the call), false after timeoutMs (kInfinite allowed).
bool ThreadJoin(Thread* thread, uint32_t timeoutMs);
// Sets the thread's priority from a KVX_PRIORITY_* value (idle maps to
// SCHED_IDLE, the others to nice values of the thread). False for an unknown
// value or when the system refuses.
bool ThreadSetPriority(Thread* thread, int32_t priority);
// Gives up the handle; a thread still running goes on and frees its own
// bookkeeping when it ends.
void ThreadClose(Thread* thread);
// Kernel id of the calling thread.
uint32_t CurrentThreadId();

// ---------------------------------------------------------------------------
// Modules
// ---------------------------------------------------------------------------

using Module = void*;

// Full path of the file that holds the library itself; empty on failure.
std::wstring SelfModulePath();
// Loads a module by path; null on failure.
Module ModuleLoad(const wchar_t* path);
// Looks up an exported symbol by its exact narrow name; null when missing.
void* ModuleSymbol(Module module, const char* name);
void ModuleFree(Module module);
// The names (not paths) of the regular files of directory that match the
// pattern ('*' and '?' wildcards), sorted by name. Empty when none or when
// the directory cannot be read.
std::vector<std::wstring> ListDirectory(const wchar_t* directory, const wchar_t* pattern);

// ---------------------------------------------------------------------------
// Time and memory
// ---------------------------------------------------------------------------

// Milliseconds of a monotonic clock, wrapping at 2^32.
uint32_t TickCount();
void SleepMs(uint32_t ms);
// Process heap; HeapAlloc returns null on failure, HeapFree accepts null.
void* HeapAlloc(size_t size);
void HeapFree(void* block);

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------

// Path buffers hold kPathMax wide characters including the terminator.
constexpr size_t kPathMax = 4096;
constexpr wchar_t kPathSeparator = L'/';

// Splits path into drive (always empty on POSIX), directory (with its
// trailing separator), name and extension (from the last dot of the name
// on, with the dot; a name whose only dot is its first character has none),
// each into a buffer of kPathMax characters; a null output is skipped.
// False when a part does not fit (every output is then empty).
bool PathSplit(const wchar_t* path, wchar_t* drive, wchar_t* directory, wchar_t* name,
               wchar_t* extension);
// Joins the parts (any may be null) into out of capacity characters; a
// separator is added after a directory that lacks one and a dot before an
// extension that lacks one. False when it does not fit (out is then empty).
bool PathJoin(wchar_t* out, size_t capacity, const wchar_t* drive, const wchar_t* directory,
              const wchar_t* name, const wchar_t* extension);
// 0 when the two paths name the same file name text (exact on POSIX), else
// the sign of the first difference.
int PathCompare(const wchar_t* a, const wchar_t* b);
// Cuts path after its last separator, which stays; a path without one
// becomes empty.
void PathCutAfterLastSeparator(wchar_t* path);
// Converts a wide string to UTF-8 (the file system's encoding); false when a
// character cannot be encoded.
bool WideToUtf8(const wchar_t* wide, std::string* out);
bool Utf8ToWide(const char* utf8, std::wstring* out);

// ---------------------------------------------------------------------------
// Plug-in folders (platform_folders_posix.cpp)
// ---------------------------------------------------------------------------

// The value of environment variable name, decoded from UTF-8; false when it
// is not set or not text.
bool GetEnvironment(const char* name, std::wstring* value);
// The absolute path of an existing file or folder with every symbolic link
// and "." or ".." resolved; empty when it does not exist or cannot be
// resolved.
std::wstring CanonicalPath(const wchar_t* path);

enum class FolderState {
  kUsable,            // an existing folder only its owner (the user or root) may write to
  kMissing,           // not there, or not a folder
  kWritableByOthers,  // writable by every user, or by an owner other than the caller or root
};
FolderState CheckFolder(const wchar_t* folder);

}  // namespace platform
