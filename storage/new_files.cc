#include "storage/new_files.h"

namespace bv {

int newest_drive = 0;

void ResetNewFiles() { newest_drive = 0; }

}  // namespace bv
