#include "event_log.h"

// Neither is built yet.
void mor_request_set() {}
void event_log_publish() {}
