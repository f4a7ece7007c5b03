#include "console/record/line_record.h"

#include <errno.h>

#include <vector>

#include "klbase/metrics.h"
#include "log/soon.h"
#include "text/clean_text.h"

namespace cli::internal {
namespace {

constexpr int kLevel = 30;
constexpr std::string_view kAuthority = "://";
constexpr char kBehindAuthority[] = "/?# \t\"";
constexpr char kInfo[] = "6";  // syslog's number for what is normal

bool ContinuesACharacter(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// With "***" in place of each password in "scheme://user:password@host".
std::string WithoutUrlPasswords(std::string_view line) {
  std::string text;
  while (true) {
    const std::size_t scheme_end = line.find(kAuthority);
    if (scheme_end == std::string_view::npos) return text.append(line);
    text.append(line.substr(0, scheme_end + kAuthority.size()));
    line.remove_prefix(scheme_end + kAuthority.size());
    const std::string_view authority = line.substr(0, line.find_first_of(kBehindAuthority));
    const std::size_t at = authority.rfind('@');
    const std::size_t colon = authority.find(':');
    if (at == std::string_view::npos || colon >= at) continue;
    text.append(line.substr(0, colon + 1)).append("***");
    line.remove_prefix(at);
  }
}

// The line on one line, whatever it has in it: it can neither end the record nor begin another one.
std::string Recorded(std::string_view typed) {
  const std::string line = WithoutUrlPasswords(typed);
  if (line.size() <= kMaxRecordedBytes) return klbase_internal::CleanOnOneLine(line);
  std::size_t end = kMaxRecordedBytes;
  while (end > 0 && ContinuesACharacter(line[end])) --end;
  return klbase_internal::CleanOnOneLine(line.substr(0, end)) + "... (" + std::to_string(line.size()) + " bytes)";
}

// Each status has its counter from the beginning.
const std::vector<klbase::Counter>& Counters() {
  static const auto counters = [] {
    const klbase::Counters family("vextool_commands_total", "Lines that were run, by how they ended.", {"status"});
    std::vector<klbase::Counter> by_status;
    for (int i = 0; i <= static_cast<int>(Status::kFailed); ++i) {
      by_status.push_back(family.With({StatusName(static_cast<Status>(i))}));
    }
    return by_status;
  }();
  return counters;
}
[[maybe_unused]] const bool counts = !Counters().empty();

void SendToJournal(const LineRecord& record, const std::string& user, const std::string& line, Journal& journal) {
  const std::string status = StatusName(record.status);
  journal.Send({{"MESSAGE", user + ": " + line + ": " + status},
                {"PRIORITY", kInfo},
                {"SYSLOG_IDENTIFIER", program_invocation_short_name},
                {"VEXTOOL_SESSION", std::to_string(record.session)},
                {"VEXTOOL_KIND", KindName(record.kind)},
                {"VEXTOOL_USER", user},
                {"VEXTOOL_LINE", line},
                {"VEXTOOL_STATUS", status},
                {"VEXTOOL_CODE", std::to_string(record.code)},
                {"VEXTOOL_US", std::to_string(record.time.count())}});
}

}  // namespace

void RecordLine(const LineRecord& record, Journal& journal) {
  Counters()[static_cast<std::size_t>(record.status)].Add();
  if (kOptionLogLevel.load(std::memory_order_relaxed) > kLevel) return;
  const std::string user = klbase_internal::CleanOnOneLine(record.user);
  const std::string line = Recorded(record.line);
  // The line comes last: what it has in it can't be taken for a field.
  KL_LOG_SOON(kLevel, "session=%d kind=%s user=%s status=%s code=%d us=%lld line=%s\n", record.session,
              KindName(record.kind), user.c_str(), StatusName(record.status), record.code,
              static_cast<long long>(record.time.count()), line.c_str());
  if (journal.Wanted()) SendToJournal(record, user, line, journal);
}

}  // namespace cli::internal
