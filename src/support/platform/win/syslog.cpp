// Placeholder until the event-log reports are written: reports are dropped.
#include "support/platform/syslog.h"

void plat_event_report(const char*, int, const char*) {}

void plat_event_report_target(const char*) {}
