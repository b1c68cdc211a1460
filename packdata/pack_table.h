// Conversion of the pack table curperm.np.
#pragma once

namespace bv {

void ConvertCurperm();

}  // namespace bv
