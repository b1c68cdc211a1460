/*
 * Stops a run whose configuration record and old data files disagree on the number of packs, after
 * gathering the directories searched and the source of NPDIR for the message.
 */
#include "config/foreign_record.h"

#include <string>

#include "config/config_record.h"
#include "config/db_files.h"
#include "config/settings.h"
#include "procenv/fatal.h"

namespace bv {

void RefuseForeignRecord(const RunState& run) {
  const uint32_t held = PacksOfDbFiles(run, MAIN_DB);
  // A count of 0 means the files settle on no number, so there is nothing to hold against the
  // record.
  if (held == 0 || held == run.npacks_old) return;
  std::string dirs;
  for (int d = 0; d < run.npdir_cnt[MAIN_DB]; ++d) {
    const std::string& dir = run.npdir[MAIN_DB][d];
    // Each prefix ends in a backslash, which is cut off for display.
    dirs += (d == 0 ? "" : ", ") + PathOnHost(run.platform, dir.substr(0, dir.size() - 1));
  }
  IniLookup lookup;
  // Called for lookup alone, which tells IniValueSource where NPDIR came from; the value is
  // already in the table.
  getIni(run.platform, run.current_section, "NPDIR", &lookup);
  NoteCause(run,
            StrPrintf("%s gives %u packs, but the files of the old database in %s hold %u by "
                      "their lengths: likely the record of a conversion in place, with NPDIR "
                      "(from %s) still naming the old data directory. To start the new "
                      "database, set NPDIR to its data directory; to go back to the old one, "
                      "run bvdb revert here. Nothing was written or removed",
                      PathOnHost(run.platform, CONFIG_NP_NAME).c_str(), unsigned{run.npacks_old},
                      dirs.c_str(), held, IniValueSource(run.platform, "NPDIR", lookup).c_str()),
            std::string(CONFIG_NP_NAME));
  FatalErrorF(run, "config.np gives %u packs, the old database holds %u", unsigned{run.npacks_old},
              held);
}

}  // namespace bv
