// Conversion of the global dictionary to the new pack count.
#pragma once

namespace bv {

// Reads the old dictionary, remaps every pack bitmap and count through
// pid_map, and writes glob0.dic and glob1.dic of the new database.
void ConvertGdict();

}  // namespace bv
