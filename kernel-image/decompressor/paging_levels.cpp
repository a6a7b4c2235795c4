#include "paging_levels.h"

bool paging_5level;
