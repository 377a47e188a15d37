// Classification of message numbers into event types, shared by the event
// filter and the log reader.
#pragma once

#include "qmapi/qmlog.h"

// The type whose range (bounds included) holds the number; numbers outside
// 100..799 are FIREWALL_EVENT_UNKNOWN.
QMAPI::FIREWALL_EVENT_TYPE log_classify_number(int number);
