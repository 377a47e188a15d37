// Record lines of the firewall's log, dated with a year and zone taken from
// the input's first bytes, as the reader dates them after a start record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/log_event.h"
#include "api/log_grammar.h"
#include "qmapi/qmlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // Years since 1900 as the start record can give them: -1900..8099.
  const int year = static_cast<int>((data[0] << 8 | data[1]) % 10000) - 1900;
  const short zone = static_cast<short>(static_cast<int8_t>(data[2]) * 11);
  const std::string text(reinterpret_cast<const char*>(data) + 3, size - 3);
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(begin, end - begin);
    begin = end;
    log_line_starts_with_month(line);
    log_is_start_record(line);
    FirewallEvent event;
    if (log_parse_record(line, year, zone, event) == 0) {
      // What the event filters read from every record.
      volatile int type = static_cast<int>(event.m_Type);
      volatile size_t n = event.m_Text.size() + event.m_System.size() + event.m_Component.size();
      (void)type;
      (void)n;
    }
  }
  return 0;
}
