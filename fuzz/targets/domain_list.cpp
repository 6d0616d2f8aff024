// Fuzzes the domain list decoder. An accepted list written back as JSON, in
// the same order and with member order shuffled, decodes to the same domains;
// a refused one says why.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "api_client/domains.hpp"
#include "check.hpp"

namespace {

bool same_domains(const std::vector<api_client::models::Domain>& a, const std::vector<api_client::models::Domain>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].name != b[i].name || a[i].dravik_port != b[i].dravik_port) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto list = api_client::domains::parse_domain_list(body);
  if (!list) {
    FUZZ_CHECK(!list.error().empty());
    return 0;
  }
  nlohmann::json domains = nlohmann::json::array();
  for (const auto& domain : list->domains) {
    domains.push_back({{"name", domain.name}, {"dravikPort", domain.dravik_port}, {"id", domain.id}, {"extra", {}}});
  }
  const auto again = api_client::domains::parse_domain_list(nlohmann::json{{"domains", domains}}.dump());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(same_domains(again->domains, list->domains));
  return 0;
}
