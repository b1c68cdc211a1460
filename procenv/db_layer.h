// The database layer's access to the server's shared environment: named
// segments, private semaphores and its initialisation.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <tuple>

#include "bv/run_state.h"
#include "procenv/platform/platform.h"

namespace bv {

// The named segments of the server family. Other processes create them;
// this program only opens them.
inline constexpr std::string_view PID_TABLE_SEGMENT = "\\SHAREMEM\\BVPID20";  // process table
inline constexpr std::string_view FEED_SEGMENT = "\\SHAREMEM\\BVBMF20";
inline constexpr std::string_view USER_SEGMENT = "\\SHAREMEM\\USERBMF";
inline constexpr std::string_view USER_PID_SEGMENT = "\\SHAREMEM\\USERBMPID";

// Opens an existing named segment. Returns 0 and the mapping, or the
// system's code.
uint16_t GetNamedSegment(Platform& host, std::string_view name,
                         std::unique_ptr<SharedSegment>* segment);

// A semaphore handle of the database layer; 0 is no semaphore. The layer
// numbers its semaphores from 1 in order of creation.
using SemHandle = uint32_t;

// Creates a private mutex, owned by the caller when initially_owned, as
// the layer's semaphore number handle. Returns handle, or 0 after printing
// "Cannot CreateMutexSem(%s),rc=%d!\n" with name (empty for an unnamed one)
// and the system's code.
SemHandle CreateMutexSem(const RunState& run, std::string_view name, bool initially_owned,
                         SemHandle handle);

// Creates a private event semaphore, posted when initially_posted. Returns
// handle, or 0 after printing "Cannot CreateEventSem(%s),rc=%d!\n".
SemHandle CreateEventSem(const RunState& run, std::string_view name, bool initially_posted,
                         SemHandle handle);

// The layer's eleven private semaphores (run.db_locks) in order of
// creation: five mutexes, the event semaphore, five more mutexes. They live
// until the process ends.
inline constexpr int NUM_DB_LOCKS = 11;
inline constexpr int DB_EVENT_LOCK = 5;
static_assert(std::tuple_size_v<decltype(RunState::db_locks)> == NUM_DB_LOCKS);

// Takes the old pack count from run.db_config and creates the layer's
// eleven semaphores. Returns 0, or -1 with db_errno -22.
int dbInitVar(RunState& run);

// Opens the feed segment. Returns 0 or the system's code.
uint16_t AttachFeedSegment(Platform& host);
// For kinds 3 and 4, opens the two user segments in turn (the second only
// when the first opened). Returns 0 or the code of the open that failed;
// other kinds open nothing and get 0.
uint16_t AttachUserSegments(Platform& host, uint16_t kind);

// Gives up the attached segments (test fixtures; the program keeps them
// until it ends).
void ResetDbLayer();

}  // namespace bv
