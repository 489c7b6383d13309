#pragma once
// Public HTTPS origins and addresses: the pure rules that keep every network feature on the
// public internet. No network access and no state.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tw::engine {

// An IPv4 or IPv6 address, with an optional IPv6 zone.
struct IPAddr {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4
  bool v4 = false;
  std::string zone;

  // Strict text forms only: dotted decimal without leading zeros, or IPv6 (optionally with an
  // embedded IPv4 tail and a "%zone"). Anything else is not an address.
  static std::optional<IPAddr> parse(std::string_view text);
  static IPAddr fromV4(const std::uint8_t (&b)[4]);
  static IPAddr fromV6(const std::uint8_t (&b)[16], std::string zone = {});

  bool isV4Mapped() const;
  IPAddr unmap() const;  // ::ffff:a.b.c.d becomes a.b.c.d
  // Canonical text: dotted decimal, or RFC 5952 IPv6 (lower case, longest zero run shortened),
  // with "%zone" when there is one.
  std::string toString() const;
};

// Whether an address may be reached as a public service: global unicast, not private, IPv6 only
// inside 2000::/3, no zone, and outside the reserved prefixes.
bool publicServiceIP(const IPAddr& ip);

// The canonical origin of a public HTTPS URL: "https://" + lower-case host (IPv6 in brackets) +
// ":" + port unless the port is absent or 443. Every failure is ErrNeedPublicHTTPS, unwrapped.
Result<std::string> CredentialOrigin(std::string_view url);

// Whether a header name may carry a credential.
bool ValidCredentialHeader(std::string_view name);

}  // namespace tw::engine
