#pragma once
// The memory-overwrite request and the copy of the firmware's event log.
void mor_request_set();
void event_log_publish();
