#include "engine/origin.h"

#include "base/percent.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/quote.h"

namespace tw::engine {

// ---- addresses ------------------------------------------------------------------------------

IPAddr IPAddr::fromV4(const std::uint8_t (&b)[4]) {
  IPAddr a;
  a.v4 = true;
  std::copy(b, b + 4, a.bytes.begin());
  return a;
}

IPAddr IPAddr::fromV6(const std::uint8_t (&b)[16], std::string zone) {
  IPAddr a;
  std::copy(b, b + 16, a.bytes.begin());
  a.zone = std::move(zone);
  return a;
}

std::optional<IPAddr> IPAddr::parse(std::string_view text) {
  // The C reader stops at a NUL and would accept what comes before it.
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string_view addr = text, zone;
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    addr = text.substr(0, pct);
    zone = text.substr(pct + 1);
    if (zone.empty()) return std::nullopt;
  }
  // Each part is limited on its own: the printed form of an address may be longer than the
  // text it was read from ("::ffff:fe:1" prints as dotted quad), and must still read back.
  if (addr.size() > 64 || zone.size() > 63) return std::nullopt;
  std::string copy(addr);
  if (addr.find(':') == std::string_view::npos) {
    if (!zone.empty()) return std::nullopt;  // zones belong to IPv6 only
    std::uint8_t b[4];
    // The C library's IPv4 reader takes exactly four decimal parts and refuses leading zeros.
    if (inet_pton(AF_INET, copy.c_str(), b) != 1) return std::nullopt;
    return fromV4(b);
  }
  std::uint8_t b[16];
  if (inet_pton(AF_INET6, copy.c_str(), b) != 1) return std::nullopt;
  return fromV6(b, std::string(zone));
}

bool IPAddr::isV4Mapped() const {
  if (v4) return false;
  static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes.data(), prefix, 12) == 0;
}

IPAddr IPAddr::unmap() const {
  if (!isV4Mapped()) return *this;
  std::uint8_t b[4] = {bytes[12], bytes[13], bytes[14], bytes[15]};
  return fromV4(b);
}

std::string IPAddr::toString() const {
  std::string out;
  if (v4) {
    for (int i = 0; i < 4; ++i) {
      if (i) out += '.';
      out += std::to_string(bytes[i]);
    }
    return out;
  }
  if (isV4Mapped()) {
    out = "::ffff:" + unmap().toString();
  } else {
    std::uint16_t g[8];
    for (int i = 0; i < 8; ++i)
      g[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    // The longest run of two or more zero groups (the first when tied) becomes "::".
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
      if (g[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && g[j] == 0) ++j;
      if (j - i > bestLen && j - i >= 2) {
        bestStart = i;
        bestLen = j - i;
      }
      i = j;
    }
    static constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
      if (i == bestStart) {
        out += "::";
        i += bestLen - 1;
        continue;
      }
      if (!out.empty() && out.back() != ':') out += ':';
      bool started = false;
      for (int shift = 12; shift >= 0; shift -= 4) {
        int d = (g[i] >> shift) & 0xF;
        if (d || started || shift == 0) {
          out += hex[d];
          started = true;
        }
      }
    }
  }
  if (!zone.empty()) out += "%" + zone;
  return out;
}

namespace {

struct Prefix {
  bool v4;
  std::uint8_t bytes[16];
  int bits;
};

bool inPrefix(const IPAddr& ip, const Prefix& p) {
  if (ip.v4 != p.v4) return false;
  int full = p.bits / 8, rest = p.bits % 8;
  if (std::memcmp(ip.bytes.data(), p.bytes, static_cast<std::size_t>(full)) != 0) return false;
  if (rest == 0) return true;
  std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (ip.bytes[full] & mask) == (p.bytes[full] & mask);
}

// Never public services, in addition to the general rules.
const Prefix kReserved[] = {
    {true, {0, 0, 0, 0}, 8},
    {true, {100, 64, 0, 0}, 10},
    {true, {192, 0, 0, 0}, 24},
    {true, {192, 0, 2, 0}, 24},
    {true, {192, 88, 99, 0}, 24},
    {true, {198, 18, 0, 0}, 15},
    {true, {198, 51, 100, 0}, 24},
    {true, {203, 0, 113, 0}, 24},
    {true, {240, 0, 0, 0}, 4},
    {false, {0x20, 0x01}, 23},
    {false, {0x20, 0x01, 0x0d, 0xb8}, 32},
    {false, {0x20, 0x02}, 16},
    {false, {0x3f, 0xff}, 20},
};

const Prefix kNotGlobal[] = {
    // loopback, multicast, link-local
    {true, {127}, 8},
    {true, {224}, 4},
    {true, {169, 254}, 16},
    {false, {0xff}, 8},
    {false, {0xfe, 0x80}, 10},
    // private
    {true, {10}, 8},
    {true, {172, 16}, 12},
    {true, {192, 168}, 16},
    {false, {0xfc}, 7},
};

}  // namespace

bool publicServiceIP(const IPAddr& addr) {
  // A zone scopes the address to one local link; unmapping would drop it, so look first.
  if (!addr.zone.empty()) return false;
  IPAddr ip = addr.unmap();
  if (ip.v4) {
    static constexpr std::uint8_t broadcast[4] = {255, 255, 255, 255};
    if (std::memcmp(ip.bytes.data(), broadcast, 4) == 0) return false;
    // 0.0.0.0 falls in the reserved 0.0.0.0/8.
  } else {
    static constexpr std::uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr std::uint8_t unspecified[16] = {};
    if (std::memcmp(ip.bytes.data(), loopback, 16) == 0) return false;
    if (std::memcmp(ip.bytes.data(), unspecified, 16) == 0) return false;
    if ((ip.bytes[0] & 0xE0) != 0x20) return false;  // outside 2000::/3
  }
  for (const auto& p : kNotGlobal)
    if (inPrefix(ip, p)) return false;
  for (const auto& p : kReserved)
    if (inPrefix(ip, p)) return false;
  return true;
}

// ---- origins --------------------------------------------------------------------------------

namespace {

bool isDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ":" followed by digits, or nothing.
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  return p[0] == ':' && isDigits(p.substr(1));
}

// One query component: "+" is a space and "%XX" a byte; a malformed escape fails.
std::optional<std::string> queryUnescape(std::string_view s) {
  return percentUnescape(s, true);
}

constexpr std::string_view kSensitiveNames[] = {
    "key",
    "sig",
    "auth",
    "token",
    "apikey",
    "passwd",
    "secret",
    "authkey",
    "idtoken",
    "xapikey",
    "apitoken",
    "password",
    "secretkey",
    "signature",
    "accesskey",
    "authtoken",
    "oauthtoken",
    "privatekey",
    "accesstoken",
    "clientsecret",
    "refreshtoken",
    "authorization",
    "xamzsignature",
    "xamzcredential",
    "xgoogsignature",
    "subscriptionkey",
    "xgoogcredential",
    "xamzsecuritytoken",
    "ocpapimsubscriptionkey",
};
static_assert(std::size(kSensitiveNames) == 29);

bool sensitiveName(std::string_view name) {
  std::string folded;
  for (char c : unicodeLower(name))
    if (c != '-' && c != '_' && c != '.') folded += c;
  return std::find(std::begin(kSensitiveNames), std::end(kSensitiveNames), folded) !=
         std::end(kSensitiveNames);
}

// The query must read as name=value pairs separated by "&" (no ";"), with valid escapes, and
// no name may be one that usually carries a secret.
bool queryAllowed(std::string_view query) {
  while (!query.empty()) {
    std::string_view pair = query;
    if (auto amp = query.find('&'); amp != std::string_view::npos) {
      pair = query.substr(0, amp);
      query.remove_prefix(amp + 1);
    } else {
      query = {};
    }
    if (pair.find(';') != std::string_view::npos) return false;
    if (pair.empty()) continue;
    std::string_view key = pair, value;
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = queryUnescape(key);
    if (!k || !queryUnescape(value)) return false;
    if (sensitiveName(*k)) return false;
  }
  return true;
}

bool validLabel(std::string_view l) {
  if (l.empty() || l.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(l.front()) || !alnum(l.back())) return false;
  return std::all_of(l.begin(), l.end(), [&](char c) { return alnum(c) || c == '-'; });
}

bool publicName(std::string_view name) {
  if (name.size() >= 254 || name.find('.') == std::string_view::npos) return false;
  for (std::string_view suffix : {".local", ".localhost", ".internal", ".home.arpa"})
    if (name.ends_with(suffix)) return false;
  while (true) {
    auto dot = name.find('.');
    if (!validLabel(name.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

}  // namespace

Result<std::string> CredentialOrigin(std::string_view url) {
  const auto refuse = [] { return fail(ErrNeedPublicHTTPS); };
  if (url.find('#') != std::string_view::npos) return refuse();
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return refuse();

  // Scheme, then "//" and the authority up to the path or the query.
  auto colon = url.find(':');
  if (colon == std::string_view::npos || asciiLower(url.substr(0, colon)) != "https")
    return refuse();
  std::string_view rest = url.substr(colon + 1);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) return refuse();
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) return refuse();  // user information

  // Host and port, split the way URLs are: "[v6]:port" or "name:port".
  std::string_view hostname, port;
  bool bracketed = authority.starts_with("[");
  if (bracketed) {
    auto close = authority.rfind(']');
    if (close == std::string_view::npos) return refuse();
    std::string_view colonPort = authority.substr(close + 1);
    if (!validOptionalPort(colonPort)) return refuse();
    hostname = authority.substr(1, close - 1);
    if (!colonPort.empty()) port = colonPort.substr(1);
  } else {
    hostname = authority;
    if (auto c = authority.rfind(':'); c != std::string_view::npos) {
      if (!validOptionalPort(authority.substr(c))) return refuse();
      hostname = authority.substr(0, c);
      port = authority.substr(c + 1);
    }
  }
  if (hostname.empty()) return refuse();
  // Percent signs only ever appear in zones or escaped bytes, neither of which can be public.
  if (hostname.find('%') != std::string_view::npos) return refuse();
  std::string host = asciiLower(hostname);

  std::string canonical;
  if (auto ip = IPAddr::parse(host)) {
    if (!publicServiceIP(*ip)) return refuse();
    IPAddr plain = ip->unmap();
    canonical = plain.v4 ? plain.toString() : "[" + plain.toString() + "]";
  } else {
    if (authority.find_first_of("[]") != std::string_view::npos) return refuse();
    for (char c : host)
      if (static_cast<unsigned char>(c) >= 0x80) return refuse();
    if (!publicName(host)) return refuse();
    canonical = host;
  }

  if (!queryAllowed(query)) return refuse();

  if (authority.ends_with(":")) return refuse();  // empty port
  if (!port.empty()) {
    if (port[0] == '0' || port.size() > 5) return refuse();
    int n = 0;
    for (char c : port) n = n * 10 + (c - '0');
    if (n < 1 || n > 65535) return refuse();
  }
  std::string origin = "https://" + canonical;
  if (!port.empty() && port != "443") origin += ":" + std::string(port);
  return origin;
}

bool ValidCredentialHeader(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+.^_`|~-").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  std::string lower = asciiLower(name);
  for (std::string_view prefix : {"proxy-", "sec-", "content-", "x-forwarded-"})
    if (lower.starts_with(prefix)) return false;
  static constexpr std::string_view refused[] = {
      "te",
      "via",
      "host",
      "expect",
      "origin",
      "referer",
      "trailer",
      "upgrade",
      "forwarded",
      "connection",
      "keep-alive",
      "x-http-method",
      "accept-encoding",
      "transfer-encoding",
      "x-method-override",
      "x-http-method-override",
  };
  return std::find(std::begin(refused), std::end(refused), lower) == std::end(refused);
}

}  // namespace tw::engine
