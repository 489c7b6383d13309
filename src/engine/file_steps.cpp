#include "engine/file_steps.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "engine/validate.h"

namespace tw::engine {

namespace {

struct SizedFile {
  std::string name;
  std::int64_t size = 0;
};

void writeListing(std::string& out, const std::vector<SizedFile>& files) {
  out += '[';
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i) out += ',';
    out += "{\"name\":";
    json::quoteTo(out, files[i].name);
    out += ",\"sizeBytes\":";
    out += std::to_string(files[i].size);
    out += '}';
  }
  out += ']';
}

struct ChosenDirectory {
  std::string directory;
  std::optional<std::map<std::string, json::RawJson>> parameters;
};
BOOST_DESCRIBE_STRUCT(ChosenDirectory, (), (directory, parameters))

Result<std::string> homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir &&
      *pw.pw_dir)
    return std::string(pw.pw_dir);
  return fail("$HOME is not defined");
}

Result<std::vector<SizedFile>> sizedFiles(const Context& ctx, const std::string& path) {
  auto seen = TRY(lstatPath(path));
  if (!seen.isDirectory()) return fail("请选择普通目录");
  auto root = TRY(Root::open(path));
  auto opened = TRY(root.lstat("."));
  if (!opened.sameFile(seen)) return fail("所选目录已变更，请重新运行");

  std::vector<SizedFile> files;
  TRY_STATUS(root.readEntries(".", 128, [&](std::span<const DirEntry> batch) -> Status {
    for (const auto& e : batch) {
      if (ctx.done()) return fail(ctx.err());
      if (e.type != S_IFREG) continue;
      auto st = root.lstat(e.name);
      if (!st) {
        if (st.error().is(ErrNotExist)) continue;  // removed while we looked
        return fail(st.error());
      }
      if (!st->isRegular()) continue;
      files.push_back({e.name, static_cast<std::int64_t>(st->size)});
    }
    return {};
  }));
  std::sort(files.begin(), files.end(), [](const SizedFile& a, const SizedFile& b) {
    if (a.size != b.size) return a.size > b.size;
    return a.name < b.name;  // byte order
  });
  return files;
}

}  // namespace

bool validJSON(std::string_view text) {
  return bool(json::valid(text, json::kMaxValueDepth));
}

Result<Root> fileRoot(const std::string& folder, std::string_view name) {
  if (!validFilename(name)) return fail("文件名超出授权范围");
  return openFolderRoot(folder);
}

Result<std::string> readFileBytes(const std::string& folder, std::string_view name) {
  auto root = TRY(fileRoot(folder, name));
  return tw::readFileBytes(root, name);
}

Result<json::RawJson> readJSON(const std::string& folder, std::string_view name) {
  auto bytes = TRY(readFileBytes(folder, name));
  if (!validJSON(bytes)) return fail("文件 " + std::string(name) + " 不是有效 JSON");
  return json::RawJson{std::move(bytes)};
}

Status writeFileBytes(const Context& ctx, const std::string& folder, std::string_view name,
                      std::string_view bytes) {
  auto root = TRY(fileRoot(folder, name));
  return tw::writeFileBytes(ctx, root, name, bytes);
}

Result<json::RawJson> listDirectorySizes(const Context& ctx, const std::string& path) {
  auto files = TRY(sizedFiles(ctx, path));
  std::string out = "{\"type\":\"file_size_list\",\"files\":";
  writeListing(out, files);
  out += '}';
  return json::RawJson{std::move(out)};
}

Result<json::RawJson> listSelectedDirectory(const Context& ctx, const json::RawJson& input) {
  ChosenDirectory chosen;
  auto read = json::decode(input.isNull() ? std::string_view("null") : input.text, chosen);
  if (!read || chosen.directory.empty() || chosen.directory.front() != '/')
    return fail("请在启动时选择目录");
  if (!chosen.parameters || chosen.parameters->empty())
    return listDirectorySizes(ctx, chosen.directory);

  // With parameters every member name is written in ascending order.
  auto files = TRY(sizedFiles(ctx, chosen.directory));
  std::string out = "{\"files\":";
  writeListing(out, files);
  out += ",\"parameters\":";
  out += json::encode(*chosen.parameters);
  out += ",\"type\":\"file_size_list\"}";
  return json::RawJson{std::move(out)};
}

Result<json::RawJson> listDownloads(const Context& ctx) {
  auto home = TRY(homeFolder());
  return listDirectorySizes(ctx, home + "/Downloads");
}

}  // namespace tw::engine
