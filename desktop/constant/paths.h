// The desktop application's data folder ".Morvanex" in the user's home
// folder, with the store folder "config" and the pictures folder "assets".
#pragma once

#include <istream>
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace desktop::constant {

using core::Error;
using core::Result;

extern const Error ErrExist;        // "file already exists"
extern const Error ErrBadFileName;  // "invalid file name"

struct Paths {
  std::string Data;    // <home>/.Morvanex
  std::string Store;   // <data>/config: the key-value store's files
  std::string Assets;  // <data>/assets: region pictures

  // The pictures folder, created (0755) when missing; a failure ends the
  // process with "AssetsPath: %s".
  std::string AssetsPath() const;
  // The same without ending the process.
  Result<std::string> EnsureAssets() const;
  // The pictures folder joined with name. A name that is empty, ".", ".." or
  // holds a '/' or a NUL would leave the folder and fails with ErrBadFileName.
  Result<std::string> GetLocalImagePath(std::string_view name) const;
  // The system-proxy settings file of this platform.
  std::string SystemProxyFile() const { return Data + "/system-proxy.json"; }
};

// Fixes the paths under home (the working folder when home is empty) and
// creates the data folder (0700, missing parents too) when it is not there.
Result<Paths> MakePaths(const std::string& home);

// The user's home folder: $HOME, else the account's entry; empty when neither
// is known.
std::string HomeDir();

// The process-wide paths under HomeDir(), made on the first call; a failure
// ends the process with "Mkdir: %s".
const Paths& DataPaths();

// Creates path only when it does not exist (one O_CREAT|O_EXCL open, so of
// two writers exactly one writes) and copies in into it; an existing path
// gives ErrExist. When the copy fails the partial file is removed, so a later
// writer can still store the whole file.
Error WriteToFileIfNotExists(const std::string& path, std::istream& in);

}  // namespace desktop::constant
