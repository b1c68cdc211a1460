#include "config/settings.h"

namespace bv {

void ResetSettings() {}

}  // namespace bv
