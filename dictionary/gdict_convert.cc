#include "dictionary/gdict_convert.h"

namespace bv {}  // namespace bv
