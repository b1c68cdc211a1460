#include "procenv/db_layer.h"

#include <string>

#include "bv/db.h"
#include "bv/fatal.h"

namespace bv {

DbConfig db_config;
uint16_t npacks_old = 0;
uint16_t npacks_new = 0;
std::array<SemHandle, NUM_DB_LOCKS> db_locks{};

namespace {

// Accesses the process keeps to the segments the server family shares; the
// system releases them when the process ends.
std::unique_ptr<SharedSegment> feed_segment;
std::unique_ptr<SharedSegment> user_segment;
std::unique_ptr<SharedSegment> user_pid_segment;

// Handles are numbered in order of creation, from 1.
SemHandle last_handle = 0;

SemHandle MakeSemaphore(bool event, bool initial_state, const char* routine,
                        std::string_view name) {
  if (int rc = Host().CreateSemaphore(event, initial_state); rc != 0) {
    NoteCause(
        StrPrintf("the host made no %s semaphore (code %d): the system is short of "
                  "resources; end other programs and run again",
                  event ? "event" : "mutex", rc));
    PrintOutF("Cannot %s(%.*s),rc=%d!\n", routine, static_cast<int>(name.size()), name.data(), rc);
    return 0;
  }
  return ++last_handle;
}

}  // namespace

uint16_t GetNamedSegment(std::string_view name, std::unique_ptr<SharedSegment>* segment) {
  int status = 0;
  *segment = Host().OpenSegment(name, &status);
  if (*segment) return 0;
  return static_cast<uint16_t>(status != 0 ? status : OS_ERROR_FILE_NOT_FOUND);
}

SemHandle CreateMutexSem(std::string_view name, bool initially_owned) {
  return MakeSemaphore(/*event=*/false, initially_owned, "CreateMutexSem", name);
}

SemHandle CreateEventSem(std::string_view name, bool initially_posted) {
  return MakeSemaphore(/*event=*/true, initially_posted, "CreateEventSem", name);
}

int dbInitVar() {
  npacks_old = db_config.npacks;
  for (int i = 0; i < NUM_DB_LOCKS; ++i) {
    SemHandle handle = i == DB_EVENT_LOCK ? CreateEventSem("", /*initially_posted=*/false)
                                          : CreateMutexSem("", /*initially_owned=*/false);
    if (handle == 0) {
      // The semaphores made so far stay; the process is about to end.
      db_errno = DB_ERR_SEMAPHORE;
      return -1;
    }
    db_locks[static_cast<size_t>(i)] = handle;
  }
  return 0;
}

uint16_t AttachFeedSegment() { return GetNamedSegment(FEED_SEGMENT, &feed_segment); }

uint16_t AttachUserSegments(uint16_t kind) {
  if (kind != 3 && kind != 4) return 0;
  if (uint16_t rc = GetNamedSegment(USER_SEGMENT, &user_segment); rc != 0) return rc;
  return GetNamedSegment(USER_PID_SEGMENT, &user_pid_segment);
}

void ResetDbState() {
  db_errno = DB_ERR_NONE;
  db_config = {};
  npacks_old = 0;
  npacks_new = 0;
}

void ResetDbLayer() {
  feed_segment.reset();
  user_segment.reset();
  user_pid_segment.reset();
  db_locks = {};
  last_handle = 0;
}

}  // namespace bv
