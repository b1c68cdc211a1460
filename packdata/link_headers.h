// Conversion of the link headers linkhdr.np.
#pragma once

namespace bv {

void ConvertLinkhdr();

}  // namespace bv
