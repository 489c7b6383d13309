#include "engine/inputs.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/quote.h"
#include "engine/validate.h"

namespace tw::engine {

namespace {

// The file object as a sender gives it; unknown members are refused.
struct GivenFile {
  std::string name;
  std::string mediaType;
  std::optional<std::string> dataBase64;  // null counts as missing
};
BOOST_DESCRIBE_STRUCT(GivenFile, (), (name, mediaType, dataBase64))

struct ExtensionType {
  std::string_view ext;
  std::string_view type;
};

// Registered media types by extension, sorted by extension.
constexpr ExtensionType kMediaTypes[] = {
    {".7z", "application/x-7z-compressed"},
    {".aac", "audio/aac"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".csv", "text/csv"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".epub", "application/epub+zip"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".heic", "image/heic"},
    {".htm", "text/html"},
    {".html", "text/html"},
    {".ico", "image/vnd.microsoft.icon"},
    {".ics", "text/calendar"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript"},
    {".json", "application/json"},
    {".key", "application/vnd.apple.keynote"},
    {".m4a", "audio/mp4"},
    {".md", "text/markdown"},
    {".mjs", "text/javascript"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".numbers", "application/vnd.apple.numbers"},
    {".odp", "application/vnd.oasis.opendocument.presentation"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".ogg", "audio/ogg"},
    {".pages", "application/vnd.apple.pages"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".rtf", "application/rtf"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".tsv", "text/tab-separated-values"},
    {".txt", "text/plain"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml"},
    {".yaml", "application/yaml"},
    {".yml", "application/yaml"},
    {".zip", "application/zip"},
};

constexpr bool sortedTable() {
  for (std::size_t i = 1; i < std::size(kMediaTypes); ++i)
    if (!(kMediaTypes[i - 1].ext < kMediaTypes[i].ext)) return false;
  return true;
}
static_assert(sortedTable(), "media types must stay sorted by extension");

// Base64 length of n bytes: four characters per started three bytes.
std::uint64_t base64Length(std::uint64_t n) {
  return (n + 2) / 3 * 4;
}

// Base64 alphabet values; -1 for anything else.
constexpr std::array<std::int8_t, 256> kBase64Values = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

// Base64 text needs JSON escapes only for the line breaks it may carry.
void quoteBase64(std::string& out, std::string_view data) {
  if (data.find_first_of("\r\n") != std::string_view::npos) {
    json::quoteTo(out, data);
    return;
  }
  out += '"';
  out += data;
  out += '"';
}

Error fileMissing() {
  return Error("请提供含文件名和内容的文件");
}
Error overBudget() {
  return Error("所选文件合计超过 16 MiB");
}

}  // namespace

std::string_view mediaTypeByExtension(std::string_view ext) {
  auto it = std::lower_bound(std::begin(kMediaTypes), std::end(kMediaTypes), ext,
                             [](const ExtensionType& e, std::string_view x) { return e.ext < x; });
  if (it == std::end(kMediaTypes) || it->ext != ext) return {};
  return it->type;
}

std::string encodeBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (std::size_t i = 0; i < n; i += 3) {
    std::uint32_t v = b[i] << 16;
    if (i + 1 < n) v |= b[i + 1] << 8;
    if (i + 2 < n) v |= b[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < n ? kAlphabet[v & 63] : '=');
  }
  return out;
}

Result<std::string> decodeBase64Strict(std::string_view text) {
  const Error invalid("文件内容的 Base64 编码无效");
  std::string_view body = text;
  std::string joined;
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    joined.reserve(text.size());
    for (char c : text)
      if (c != '\r' && c != '\n') joined += c;
    body = joined;
  }
  if (body.size() % 4 != 0) return fail(invalid);
  std::size_t pad = 0;
  if (!body.empty() && body.back() == '=') pad = body[body.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.resize(body.size() / 4 * 3 - pad);
  const auto* in = reinterpret_cast<const unsigned char*>(body.data());
  char* dst = out.data();
  const std::size_t quads = body.size() / 4;
  for (std::size_t q = 0; q < quads; ++q, in += 4) {
    const bool last = q + 1 == quads;
    int a = kBase64Values[in[0]], b = kBase64Values[in[1]];
    int c = last && pad == 2 ? 0 : kBase64Values[in[2]];
    int d = last && pad >= 1 ? 0 : kBase64Values[in[3]];
    if ((a | b | c | d) < 0) return fail(invalid);
    std::uint32_t bits = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    *dst++ = static_cast<char>(bits >> 16);
    if (last && pad == 2) {
      if (b & 0x0F) return fail(invalid);  // unused trailing bits must be zero
      break;
    }
    *dst++ = static_cast<char>((bits >> 8) & 0xFF);
    if (last && pad == 1) {
      if (c & 0x03) return fail(invalid);
      break;
    }
    *dst++ = static_cast<char>(bits & 0xFF);
  }
  return out;
}

bool matchesFile(const std::vector<std::string>& accept, std::string_view name,
                 std::string_view mediaType) {
  if (accept.empty()) return true;
  std::string lowerName = asciiLower(name);
  for (const auto& entry : accept) {
    std::string e = asciiLower(entry);
    if (e.starts_with(".") && lowerName.ends_with(e)) return true;
    if (e == mediaType) return true;
    if (e.ends_with("/*") && mediaType.starts_with(std::string_view(e).substr(0, e.size() - 1)))
      return true;
  }
  return false;
}

bool accepts(const RunField& f, std::string_view raw) {
  auto parsed = json::parseTree(raw);
  if (!parsed) return false;
  const json::Tree& v = *parsed;
  using K = json::Tree::Kind;
  if (f.type == kFieldText || f.type == kFieldMultiline) {
    return v.kind == K::String && !isBlank(v.text);
  }
  if (f.type == kFieldChoice) {
    return v.kind == K::String &&
           std::find(f.options.begin(), f.options.end(), v.text) != f.options.end();
  }
  if (f.type == kFieldNumber) {
    if (v.kind != K::Number) return false;
    auto d = json::parseNumber(v.text);
    if (!d) return false;
    if (f.minimum && *d < *f.minimum) return false;
    if (f.maximum && *d > *f.maximum) return false;
    return true;
  }
  if (f.type == kFieldBoolean) return v.kind == K::Bool;
  return false;
}

Result<ResolvedFile> resolveFile(const RunField& f, std::string_view raw, std::uint64_t budget) {
  GivenFile given;
  if (!json::decode(raw, given, {.refuseUnknown = true})) return fail(fileMissing());
  const std::string& name = given.name;
  if (isBlank(name) || name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos ||
      !given.dataBase64)
    return fail(fileMissing());

  std::string mediaType = asciiLower(given.mediaType);
  if (mediaType.empty() || mediaType == "application/octet-stream") {
    auto dot = name.rfind('.');
    std::string_view known = dot == std::string::npos
                                 ? std::string_view()
                                 : mediaTypeByExtension(asciiLower(name.substr(dot)));
    mediaType =
        known.empty() ? "application/octet-stream" : std::string(known.substr(0, known.find(';')));
  }
  if (!validMediaTypePattern(mediaType) || mediaType.find('*') != std::string::npos ||
      !matchesFile(f.accept, name, mediaType)) {
    std::string list;
    for (std::size_t i = 0; i < f.accept.size(); ++i) {
      if (i) list += "、";
      list += f.accept[i];
    }
    return fail("请选择符合类型的文件（" + list + "）");
  }

  const std::string& data = *given.dataBase64;
  if (data.size() > base64Length(budget)) return fail(overBudget());
  auto decoded = TRY(decodeBase64Strict(data));
  const std::uint64_t size = decoded.size();
  if (size > budget) return fail(overBudget());

  std::string out = "{";
  if (f.readAs == "text") {
    if (!validUtf8(decoded)) return fail("请选择 UTF-8 编码的文本文件");
    std::string_view text = decoded;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    out += "\"mediaType\":" + json::quote(mediaType);
    out += ",\"name\":" + json::quote(name);
    out += ",\"sizeBytes\":" + std::to_string(size);
    out += ",\"text\":";
    json::quoteTo(out, text);
  } else {
    decoded.clear();
    decoded.shrink_to_fit();
    out += "\"dataBase64\":";
    quoteBase64(out, data);
    out += ",\"mediaType\":" + json::quote(mediaType);
    out += ",\"name\":" + json::quote(name);
    out += ",\"sizeBytes\":" + std::to_string(size);
  }
  out += '}';
  return ResolvedFile{json::RawJson{std::move(out)}, size};
}

Result<InputValues> ResolveInputs(const Workflow& w, const InputValues& given) {
  InputValues result;
  std::uint64_t budget = kFileBudget;
  for (const auto& f : w.inputs) {
    const json::RawJson* value = nullptr;
    if (auto it = given.find(f.key); it != given.end()) {
      value = &it->second;
    } else if (!f.default_.empty()) {
      value = &f.default_;
    } else if (f.optional) {
      continue;
    }
    static const json::RawJson none;
    if (!value) value = &none;
    if (f.type == kFieldFile) {
      auto file = resolveFile(f, value->text, budget);
      if (!file) return fail(wrap("「" + f.label + "」：", file.error()));
      budget -= file->size;
      result[f.key] = std::move(file->value);
      continue;
    }
    if (!accepts(f, value->text)) return fail("请为「" + f.label + "」提供有效的值");
    result[f.key] = *value;
  }
  for (const auto& [key, value] : given)
    if (!result.contains(key)) return fail("未声明的运行参数 " + quoteQ(key));
  return result;
}

}  // namespace tw::engine
