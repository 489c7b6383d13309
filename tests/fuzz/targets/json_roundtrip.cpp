// The JSON reader and writer: whatever is read writes back compactly, and that text reads back
// to the same writing (write(read(x)) is a fixed point), with number lexemes kept as written.
#include "base/json.h"
#include "fuzz/targets/check.h"

using namespace tw;

namespace {

// Number lexemes of a tree in document order.
void numbers(const json::Tree& t, std::string& out) {
  if (t.kind == json::Tree::Kind::Number) out += t.text + ' ';
  for (const auto& i : t.items) numbers(i, out);
  for (const auto& [k, v] : t.members) numbers(v, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  auto tree = json::parseTree(in);
  fuzz::checkRefusal(tree);
  // The checker and the reader agree on every input.
  auto st = json::valid(in);
  fuzz::checkRefusal(st);
  FUZZ_CHECK(st.has_value() == tree.has_value());
  auto raw = json::RawJson::from(in);
  fuzz::checkRefusal(raw);
  FUZZ_CHECK(raw.has_value() == tree.has_value());
  if (!tree) return 0;

  std::string once = json::write(*tree);
  FUZZ_CHECK(raw->text == once);
  auto again = json::parseTree(once);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(json::write(*again) == once);
  std::string a, b;
  numbers(*tree, a);
  numbers(*again, b);
  FUZZ_CHECK(a == b);  // 1.50 stays 1.50
  FUZZ_CHECK(json::hasDuplicateKeys(*tree) == json::hasDuplicateKeys(*again));

  // The generic value form writes text that the reader takes back.
  auto value = json::parse(in);
  if (value) {
    std::string viaValue = json::write(*value);
    auto back = json::parseTree(viaValue);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(json::write(json::toValue(*back)) == viaValue);
  }
  // A string written by the quoter reads back as the same text when the text is valid.
  if (tree->kind == json::Tree::Kind::String && tree->raw.empty()) {
    auto s = json::parseTree(json::quote(tree->text));
    FUZZ_CHECK(s.has_value() && s->text == tree->text);
  }
  return 0;
}
