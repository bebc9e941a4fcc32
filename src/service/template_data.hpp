#pragma once
// The page records as the templates see them: every field under its record name, lists in
// order, points in time as they are, and HasRole callable on User. Each image of a page (an
// Image, or an album's entry) also has the fields of its processed files: State, Files,
// Available, Candidates, Thumbnail and Largest (template_data.cpp says what each holds).

#include "html/template_set.hpp"
#include "html/value.hpp"
#include "service/types.hpp"

namespace tavo::service {

// Each record is taken by value: a caller that moves it in hands its texts over uncopied.
html::Value toValue(ImageListData data);
html::Value toValue(ImageDetailData data);  // with no albums
html::Value toValue(ImageDetailData data, ImageAlbums albums);
html::Value toValue(AlbumDetailData data);
html::Value toValue(UploadData data);
html::Value toValue(AlbumListData data);
html::Value toValue(AlbumEditData data);

// Names every page can use beside its record: "Sizes", the configured output sizes in order.
html::Globals templateGlobals(const Config& config);

}  // namespace tavo::service
