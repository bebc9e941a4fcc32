#pragma once
// What a killed worker leaves in the target folder: the temporary files of the sizes it was
// writing (".<id><suffix>.XXXXXX", see processor.hpp). Removed at start; never anything else.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"

namespace tavo::worker {

// Whether `name` is a temporary file name of one of these sizes: a dot, an image id, one of the
// suffixes, a dot and the six letters or digits that mkstemp put in.
bool isTemporaryName(std::string_view name, const std::vector<core::SizeDefinition>& sizes);

// Removes the regular files of the target folder whose name isTemporaryName and that no writer
// holds locked (another worker sharing the folder may be writing them now). Returns the names
// removed; a folder that cannot be read gives none.
std::vector<std::string> removeStaleTemporaryFiles(const core::Config& config);

}  // namespace tavo::worker
