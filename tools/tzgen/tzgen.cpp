// Build-time generator of the program's own copy of the zone database: for every zone and link
// named in the tzdata package's tzdata.zi, the rule string that ends its compiled file there
// (the POSIX TZ form of the zone's current rules). Writes one C++ source with a sorted table.
//
// tw_tzgen ZONEINFO_DIR OUTPUT.cpp
#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// The footer of a TZif file of version 2 or later: the text between the last two line feeds.
bool footer(const std::string& tzif, std::string& rule) {
  if (tzif.size() < 6 || tzif.compare(0, 4, "TZif") != 0 || tzif[4] < '2') return false;
  if (tzif.back() != '\n') return false;
  auto start = tzif.rfind('\n', tzif.size() - 2);
  if (start == std::string::npos) return false;
  rule = tzif.substr(start + 1, tzif.size() - start - 2);
  for (char c : rule)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tw_tzgen ZONEINFO_DIR OUTPUT.cpp\n";
    return 2;
  }
  const std::string dir = argv[1];
  std::string zi;
  if (!readFile(dir + "/tzdata.zi", zi)) {
    std::cerr << "tw_tzgen: cannot read " << dir << "/tzdata.zi\n";
    return 1;
  }
  std::vector<std::string> names;
  std::istringstream lines(zi);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string kind, a, b;
    words >> kind >> a >> b;
    if (kind == "Z") names.push_back(a);
    if (kind == "L") names.push_back(b);  // L TARGET LINKNAME
  }
  std::vector<std::pair<std::string, std::string>> table;
  for (const auto& name : names) {
    std::string data, rule;
    if (!readFile(dir + "/" + name, data) || !footer(data, rule)) {
      std::cerr << "tw_tzgen: no rule for " << name << "\n";
      return 1;
    }
    table.emplace_back(name, rule);
  }
  std::sort(table.begin(), table.end());
  table.erase(std::unique(table.begin(), table.end()), table.end());
  if (table.size() < 300) {
    std::cerr << "tw_tzgen: only " << table.size() << " zones found\n";
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << "// Generated from the tzdata package at build time; do not edit.\n"
         "#include \"base/zone.h\"\n\nnamespace tw::zone_data {\n\n"
         "const BuiltInZone kZones[] = {\n";
  for (const auto& [name, rule] : table) out << "    {\"" << name << "\", \"" << rule << "\"},\n";
  out << "};\nconst std::size_t kZoneCount = sizeof kZones / sizeof kZones[0];\n\n"
         "}  // namespace tw::zone_data\n";
  return out ? 0 : 1;
}
