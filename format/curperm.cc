#include "format/curperm.h"

namespace bv {
namespace {

// Element size and count of each table; the per-gword table's count is the
// dictionary's and is filled in by CurpermLayoutFor.
struct TableShape {
  uint32_t item_size;
  uint32_t items;
};
constexpr std::array<TableShape, CURPERM_TABLES> kShapes = {{
    {4, 1024},
    {4, 10240},
    {4, 14336},
    {2, 0},
    {2, 9728},
    {4, 9728},
    {2, 49152},
    {2, 52224},
    {2, 31976},
    {1, 8192},
}};

}  // namespace

CurpermLayout CurpermLayoutFor(uint16_t gwords) {
  CurpermLayout layout;
  uint32_t offset = RingHead::kSize;
  for (int t = 0; t < CURPERM_TABLES; ++t) {
    CurpermTable& table = layout.table[t];
    table.offset = offset;
    table.item_size = kShapes[t].item_size;
    table.items = t == CURPERM_GWORD_TABLE ? gwords : kShapes[t].items;
    offset += table.bytes();
  }
  layout.data_size = offset;
  return layout;
}

}  // namespace bv
