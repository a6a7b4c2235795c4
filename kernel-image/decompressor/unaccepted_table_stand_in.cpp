// STAND-IN (see unaccepted_table_stand_in.h): drop with the real definition.
#include "unaccepted_table_stand_in.h"

unaccepted_memory_table* unaccepted_table;
