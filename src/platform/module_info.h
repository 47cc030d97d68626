// The file of the loaded module that holds the driver's code (the shared library when the driver runs inside a
// host, the program itself when linked statically into a tool or a test), found through the dynamic loader.
#pragma once

#include <string>

namespace dct {

// Absolute path of the module file that contains this code; empty when the loader cannot tell.
std::string ModuleFilePath();
// The folder of ModuleFilePath(), without a trailing "/"; "." when the path is unknown.
std::string ModuleFolder();
// The folder part of a path, without a trailing "/" ("/" for a file in the root, "." for a bare name).
std::string FolderOf(const std::string& path);
// True when path names an existing directory.
bool DirectoryExists(const std::string& path) noexcept;

}  // namespace dct
