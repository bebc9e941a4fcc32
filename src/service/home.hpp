#pragma once
// Where the service finds what it ships beside the program: templates/ and assets/, both below
// one folder, its home.
//
//   TAVO_HOME set      that folder; set but empty, the working directory (like every folder
//                      setting). A relative one is taken from the working directory.
//   TAVO_HOME unset    an installed program's own data: the program at PREFIX/bin/tavo reads
//                      PREFIX/share/tavo when that folder holds templates/ (so wherever
//                      `cmake --install` or the package put it). Otherwise the working directory,
//                      which is what a program run from its build tree has always read.

#include <optional>
#include <string>
#include <string_view>

namespace tavo::service {

struct ShippedFolders {
  std::string Home;       // "" stands for the working directory
  std::string Templates;  // "templates" below Home
  std::string Assets;     // "assets" below Home
};

// The folders for the setting's value (nullopt: unset) and the program's own path, which an
// unset setting looks beside; `installedData` is the data folder relative to the program's
// folder ("../share/tavo" for the usual layout).
ShippedFolders shippedFolders(const std::optional<std::string>& setting, std::string_view program,
                              std::string_view installedData);

// The same for this process: TAVO_HOME, /proc/self/exe and the layout it was built for.
ShippedFolders shippedFoldersOfProcess();

}  // namespace tavo::service
