// Origins and addresses: a credential origin is canonical (reading it again gives itself), an
// address prints in a form that parses back to the same address, the public-service rule sees
// through IPv4-mapped forms, and the mail check never accepts what cannot be an address.
#include "engine/mail_address.h"
#include "engine/origin.h"
#include "fuzz/targets/check.h"

using namespace tw;
using namespace tw::engine;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);

  auto origin = CredentialOrigin(in);
  fuzz::checkRefusal(origin);
  if (origin) {
    FUZZ_CHECK(origin->starts_with("https://"));
    FUZZ_CHECK(!origin->ends_with(":443"));
    FUZZ_CHECK(origin->find_first_of(std::string_view("/?#@\\ \0", 7), 8) == std::string::npos);
    auto again = CredentialOrigin(*origin);
    FUZZ_CHECK(again.has_value() && *again == *origin);
  }

  if (auto ip = IPAddr::parse(in)) {
    std::string s = ip->toString();
    auto back = IPAddr::parse(s);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(back->bytes == ip->bytes && back->v4 == ip->v4 && back->zone == ip->zone);
    FUZZ_CHECK(back->toString() == s);
    if (!ip->zone.empty()) FUZZ_CHECK(!publicServiceIP(*ip));
    if (ip->isV4Mapped() && ip->zone.empty())
      FUZZ_CHECK(publicServiceIP(*ip) == publicServiceIP(ip->unmap()));
  }

  if (ValidCredentialHeader(in)) {
    FUZZ_CHECK(!in.empty());
    FUZZ_CHECK(in.find_first_of(std::string_view(":\r\n \t\0", 6)) == std::string_view::npos);
  }

  if (isSingleMailAddress(in)) {
    FUZZ_CHECK(in.size() <= 254);
    auto at = in.rfind('@');
    FUZZ_CHECK(at != std::string_view::npos && at > 0 && at + 1 < in.size());
    FUZZ_CHECK(in.find_first_of(std::string_view("<>() \t\r\n,;\0", 12)) == std::string_view::npos);
  }
  return 0;
}
