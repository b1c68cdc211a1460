#include "procenv/db_layer.h"

#include <string>

#include "bv/db.h"
#include "procenv/fatal.h"
#include "procenv/progress.h"

namespace bv {

namespace {

// Accesses the process keeps to the segments the server family shares,
// made as it registers; the system releases them when the process ends.
std::unique_ptr<SharedSegment> feed_segment;
std::unique_ptr<SharedSegment> user_segment;
std::unique_ptr<SharedSegment> user_pid_segment;

// A semaphore of the layer: created by the host; its handle is its number
// among the layer's, from 1, in order of creation.
bool MakeSemaphore(const RunState& run, bool event, bool initial_state, const char* routine,
                   std::string_view name) {
  if (int rc = run.platform.CreateSemaphore(event, initial_state); rc != 0) {
    NoteCause(run, StrPrintf("the host made no %s semaphore (code %d): the system is short of "
                             "resources; end other programs and run again",
                             event ? "event" : "mutex", rc));
    PrintOutF(run.platform, run.progress, "Cannot %s(%.*s),rc=%d!\n", routine,
              static_cast<int>(name.size()), name.data(), rc);
    return false;
  }
  return true;
}

}  // namespace

uint16_t GetNamedSegment(Platform& host, std::string_view name,
                         std::unique_ptr<SharedSegment>* segment) {
  int status = 0;
  *segment = host.OpenSegment(name, &status);
  if (*segment) return 0;
  return static_cast<uint16_t>(status != 0 ? status : OS_ERROR_FILE_NOT_FOUND);
}

SemHandle CreateMutexSem(const RunState& run, std::string_view name, bool initially_owned,
                         SemHandle handle) {
  return MakeSemaphore(run, /*event=*/false, initially_owned, "CreateMutexSem", name) ? handle : 0;
}

SemHandle CreateEventSem(const RunState& run, std::string_view name, bool initially_posted,
                         SemHandle handle) {
  return MakeSemaphore(run, /*event=*/true, initially_posted, "CreateEventSem", name) ? handle : 0;
}

int dbInitVar(RunState& run) {
  run.npacks_old = run.db_config.npacks;
  for (int i = 0; i < NUM_DB_LOCKS; ++i) {
    const auto number = static_cast<SemHandle>(i + 1);
    const SemHandle handle = i == DB_EVENT_LOCK
                                 ? CreateEventSem(run, "", /*initially_posted=*/false, number)
                                 : CreateMutexSem(run, "", /*initially_owned=*/false, number);
    if (handle == 0) {
      // The semaphores made so far stay; the process is about to end.
      db_errno = DB_ERR_SEMAPHORE;
      return -1;
    }
    run.db_locks[static_cast<size_t>(i)] = handle;
  }
  return 0;
}

uint16_t AttachFeedSegment(Platform& host) {
  return GetNamedSegment(host, FEED_SEGMENT, &feed_segment);
}

uint16_t AttachUserSegments(Platform& host, uint16_t kind) {
  if (kind != 3 && kind != 4) return 0;
  if (uint16_t rc = GetNamedSegment(host, USER_SEGMENT, &user_segment); rc != 0) return rc;
  return GetNamedSegment(host, USER_PID_SEGMENT, &user_pid_segment);
}

void ResetDbLayer() {
  feed_segment.reset();
  user_segment.reset();
  user_pid_segment.reset();
}

}  // namespace bv
