#pragma once
// The workbench files, compiled into the program at build time from public/ (see
// cmake/parts/public_files.cmake), and the file handler that serves them.
#include <cstddef>
#include <span>
#include <string_view>

#include "server/http_server.h"

namespace tw::server {

struct EmbeddedFile {
  const char* path;  // relative to public/, "/"-separated: "index.html", "js/app.js"
  const unsigned char* data;
  std::size_t size;
};

// Everything under public/ (generated source).
std::span<const EmbeddedFile> publicFiles();

// The content type for a file name by its extension; "application/octet-stream" otherwise.
std::string_view contentTypeFor(std::string_view name);

// GET and HEAD: "/" serves index.html, "/index.html" redirects to "/", byte ranges are
// honoured, no Last-Modified. A missing file: the plain 404. Other methods: 405 with
// "Allow: GET, HEAD" and no body.
void serveFiles(std::span<const EmbeddedFile> files, Request& req, ResponseWriter& w);

}  // namespace tw::server
