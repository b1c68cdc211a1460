#include "dictionary/pack_maps.h"

namespace bv {}  // namespace bv
