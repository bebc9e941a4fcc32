#pragma once
// The page records as the templates see them: every field under its record name, lists in
// order, points in time as they are, and HasRole callable on User.

#include "html/template_set.hpp"
#include "html/value.hpp"
#include "service/types.hpp"

namespace tavo::service {

html::Value toValue(const ImageListData& data);
html::Value toValue(const ImageDetailData& data);
html::Value toValue(const AlbumDetailData& data);
html::Value toValue(const UploadData& data);

// Names every page can use beside its record: "Sizes", the configured output sizes in order.
html::Globals templateGlobals(const Config& config);

}  // namespace tavo::service
