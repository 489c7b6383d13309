#pragma once
// The local file steps: JSON and Markdown files directly in the workspace's files folder, and the
// directory listings. All file access goes through the confined root of base/confined_fs.
#include <string>
#include <string_view>

#include "base/confined_fs.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace tw::engine {

// True when `text` is exactly one JSON value (white space around it allowed), checked without
// building a document.
bool validJSON(std::string_view text);

// The files folder as a confined root for one file name; a name outside the file-name rule
// fails with "文件名超出授权范围".
Result<Root> fileRoot(const std::string& folder, std::string_view name);

// The whole content of a plain, unlinked file of exactly that name in the files folder.
Result<std::string> readFileBytes(const std::string& folder, std::string_view name);

// The file's bytes, unchanged, when they hold one JSON value ("文件 %s 不是有效 JSON").
Result<json::RawJson> readJSON(const std::string& folder, std::string_view name);

// Replaces the file atomically (see tw::writeFileBytes).
Status writeFileBytes(const Context& ctx, const std::string& folder, std::string_view name,
                      std::string_view bytes);

// A "file_size_list" of the regular files directly in `path`, largest first, equal sizes by name.
Result<json::RawJson> listDirectorySizes(const Context& ctx, const std::string& path);

// The listing of the directory chosen at start: `input` is {"directory": "/...",
// "parameters": {...}}; parameters given are carried into the output.
Result<json::RawJson> listSelectedDirectory(const Context& ctx, const json::RawJson& input);

// The listing of the user's Downloads folder.
Result<json::RawJson> listDownloads(const Context& ctx);

}  // namespace tw::engine
