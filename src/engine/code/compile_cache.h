#pragma once
// Compiled forms of code-step sources, kept by source: in memory for the program's life and, once
// a folder is set, on disk, so that the first step of a later session needs no transform context
// (building one and running its first compile costs tens of milliseconds of CPU).
#include <optional>
#include <string>
#include <string_view>

namespace tw::engine {

// The folder of the on-disk copies ("" keeps them in memory only, the default). Made on the first
// write, readable by the user alone. Setting it drops what memory holds.
void setCompileCacheFolder(std::string folder);

// A compile of this source with these settings, by this build's transformer, if one was kept.
std::optional<std::string> cachedCompile(std::string_view source, bool limitCalls);
// Whether memory holds a compile of this source; never looks on disk.
bool compileKeptInMemory(std::string_view source, bool limitCalls);
// Keeps a successful compile; failures of the disk are ignored (it is only a cache).
void keepCompile(std::string_view source, bool limitCalls, const std::string& compiled);

}  // namespace tw::engine
