#pragma once
// The upload endpoint and the storage of one upload as a source file with its record.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/handler.hpp"
#include "http/multipart.hpp"
#include "service/page_context.hpp"
#include "service/types.hpp"

namespace tavo::service {

// "/upload/": POST stores the multipart part "file", records and queues it, waits for the
// backend's result and answers with it as JSON; every other method shows the upload page.
http::Handler pageUpload(PageContext context);

// Copies the stream into a new file at `path` (mode 0666 before the umask). The file must not
// exist yet: an existing file is never overwritten or truncated. Does not close `reader`.
Expected<void> writeBody(http::FileStream& reader, const std::string& path);

// The sniffed media type of the file, from a 512-byte buffer that zeros fill beyond a short
// file; "EOF" for an empty file.
Expected<std::string> detectMimeType(const std::string& path);

// How many ids one upload may draw in all. A name already taken in the source folder and a key
// already taken in the catalogue each use one up.
inline constexpr int kIdDraws = 5;

// Stores the part in the source folder under a fresh id and fills its record. Draws a new id
// when the name is taken (kIdDraws times in all, then fails). Does not close `body`.
Expected<Image> createImage(const Config& config, http::FileStream& body, const http::FileHeader& fileHeader);
// The same, drawing from a budget that the caller shares with its own retries: each draw takes one
// from `drawsLeft`, and it fails once the budget is used up. Precondition: drawsLeft > 0.
Expected<Image> createImage(const Config& config, http::FileStream& body, const http::FileHeader& fileHeader,
                            int& drawsLeft);

// The last element of a client's file name; only "/" separates elements, "///" gives "/".
std::string baseName(std::string_view fileName);

}  // namespace tavo::service
