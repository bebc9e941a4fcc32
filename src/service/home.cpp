#include "service/home.hpp"

#include <filesystem>
#include <system_error>

#include "core/config.hpp"

namespace tavo::service {
namespace fs = std::filesystem;

namespace {

// Keeps a relative home relative and the messages that name a file short: "templates/x.html"
// for the working directory, "/usr/share/tavo/templates/x.html" for an installed one.
std::string below(const std::string& home, std::string_view name) {
  if (home.empty()) return std::string(name);
  if (home.back() == '/') return home + std::string(name);
  return home + "/" + std::string(name);
}

ShippedFolders foldersOf(std::string home) {
  ShippedFolders folders;
  folders.Templates = below(home, "templates");
  folders.Assets = below(home, "assets");
  folders.Home = std::move(home);
  return folders;
}

// The installed data beside the program, or "" when there is none. The program's path is the
// resolved one (/proc/self/exe), so a link to the program elsewhere still finds its data.
std::string installedHome(std::string_view program, std::string_view installedData) {
  if (program.empty() || installedData.empty()) return {};
  const fs::path folder = fs::path(program).parent_path();
  if (folder.empty()) return {};
  const fs::path home = (folder / fs::path(installedData)).lexically_normal();
  std::error_code ec;
  if (!fs::is_directory(home / "templates", ec)) return {};
  std::string text = home.string();
  // lexically_normal keeps the slash of a folder path ("/usr/share/tavo/").
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

ShippedFolders shippedFolders(const std::optional<std::string>& setting, std::string_view program,
                              std::string_view installedData) {
  if (setting) return foldersOf(*setting);
  return foldersOf(installedHome(program, installedData));
}

ShippedFolders shippedFoldersOfProcess() {
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  return shippedFolders(core::processEnvironment("TAVO_HOME"), ec ? std::string() : program.string(),
                        TAVO_INSTALLED_DATA);
}

}  // namespace tavo::service
