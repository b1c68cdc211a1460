#include "tools/sample/sample_db.h"
