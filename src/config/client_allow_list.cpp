// The knock port's allow list (auth.allow_clients): which user indexes it admits.
#include <cmath>
#include <limits>

#include "base/text.h"
#include "config/settings.h"

namespace nurv::config {
namespace {

using json::Doc;

bool RangeAdmits(std::string_view text, int64_t index) {
  size_t hyphen = text.find('-');
  if (hyphen == std::string_view::npos || text.find('-', hyphen + 1) != std::string_view::npos) return false;
  // Neither side can hold a "-": the text was split at its only hyphen.
  auto low = ParseDecimal(TrimSpace(text.substr(0, hyphen)));
  auto high = ParseDecimal(TrimSpace(text.substr(hyphen + 1)));
  return low && high && *low <= index && index <= *high;
}

bool ElementAdmits(const Doc& e, int64_t index) {
  switch (e.type()) {
    case Doc::value_t::number_integer:
      return e.get<int64_t>() == index;
    case Doc::value_t::number_unsigned:
      return index >= 0 && e.get<uint64_t>() == static_cast<uint64_t>(index);
    case Doc::value_t::number_float: {
      double t = std::trunc(e.get<double>());
      // Beyond the int64 range no index can match (and the conversion would be undefined).
      if (!(t > -9.2e18 && t < 9.2e18)) return false;
      return static_cast<int64_t>(t) == index;
    }
    case Doc::value_t::string:
      return RangeAdmits(e.get_ref<const std::string&>(), index);
    default:
      return false;
  }
}

}  // namespace

bool AuthConfig::IsClientAllowed(int64_t user_index) const {
  if (allow_clients.empty()) return true;
  for (const auto& e : allow_clients) {
    if (ElementAdmits(e, user_index)) return true;
  }
  return false;
}

}  // namespace nurv::config
