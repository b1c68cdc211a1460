// Conversion of the count-bitmap files prfbms.knt, srcbms.knt, fldbms.knt.
#pragma once

namespace bv {

void ConvertAllKntbms();

}  // namespace bv
