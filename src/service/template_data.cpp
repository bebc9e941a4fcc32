/*
 * Turns the pages' data structs into the records and lists that templates read. Each toValue
 * overload takes its struct by value and moves the texts out field by field, with helpers building
 * the nested records for users, images, albums and results. Images and covers are paired with
 * their processed files by position in a parallel vector, and a missing partner is replaced by a
 * default ProcessedImage. addProcessed gives images, album entries and covers the same set of file
 * fields, so a template can show any of them alike. templateGlobals builds the values shared by
 * all pages from the configuration.
 */
#include "service/template_data.hpp"

#include <algorithm>
#include <memory>

namespace tavo::service {
namespace {

using html::List;
using html::Record;
using html::Value;

// The items are taken by value and moved into their values: a page's texts then change hands
// instead of being copied.
template <class T, class Convert>
Value listOf(std::vector<T> items, Convert convert) {
  List list;
  list.reserve(items.size());
  for (T& item : items) list.push_back(convert(std::move(item)));
  return Value(std::move(list));
}

// An absent list becomes a default Value, whereas a list that is present but empty becomes a List
// with no items.
template <class T, class Convert>
Value listOf(std::optional<std::vector<T>> items, Convert convert) {
  return items ? listOf(std::move(*items), convert) : Value();
}

// Serves as the converter that listOf applies to plain lists of strings, such as roles and errors.
Value text(std::string s) { return Value(std::move(s)); }

Value userValue(const UserInfo& user) {
  Record record;
  record.reserve(4).add("Id", user.Id).add("Name", user.Name).add("Email", user.Email);
  record.add("Roles", listOf(user.Roles, text));
  // HasRole may be called long after the page's data struct is gone, so the method owns a copy of
  // the user. The shared pointer lets copies of the closure use that one object.
  auto roles = std::make_shared<const UserInfo>(user);
  record.addMethod("HasRole", [roles](std::span<const Value> arguments) -> Expected<Value> {
    // A wrong number of arguments or one that is not text gives an error, not false, so a mistake
    // in a template does not pass for a missing role.
    if (arguments.size() != 1 || arguments[0].kind() != Value::Kind::string)
      return Error{"HasRole takes one text argument"};
    return Value(roles->HasRole(arguments[0].string()));
  });
  return Value(std::move(record));
}

Value sizeRecord(const Size& size) {
  Record record;
  record.reserve(3).add("Width", size.Width).add("Height", size.Height).add("Format", size.Format);
  return Value(std::move(record));
}

// One size's file: its suffix and configured Size, whether it Exists, and the Width, Height and
// Format name ("WebP") its header gives, 0 and "" when it cannot be read.
Value fileValue(const ProcessedFile& file) {
  // Exists and Dimensions are independent: a file whose header cannot be read has Exists true with
  // Width 0. The Format inside Size is the configured one, while the outer Format is what the file
  // itself holds.
  Record record;
  record.reserve(6)
      .add("Suffix", file.Suffix)
      .add("Size", sizeRecord(file.Size))
      .add("Exists", file.Exists)
      .add("Width", file.Dimensions ? file.Dimensions->width : 0u)
      .add("Height", file.Dimensions ? file.Dimensions->height : 0u)
      .add("Format", file.Dimensions ? media::formatName(file.Dimensions->format) : std::string_view());
  return Value(std::move(record));
}

// The fields every shown image gets beside its own: State ("processed", "pending", "failed");
// Files, every configured size in order; Available, the ones that exist; Candidates, those of
// known width by ascending width, one per width (the first configured), for a srcset; Thumbnail,
// the first size's file; Largest, the widest candidate, else the last file that exists, else the
// thumbnail. Thumbnail and Largest are always records, with Exists false when there is no file.
void addProcessed(Record& record, const ProcessedImage& processed) {
  List files;
  List available;
  files.reserve(processed.Files.size());
  // Holds indexes into Files, not values, so that sorting and removing duplicates can look up the
  // widths. With existing files of widths 800, 400 and 800, it starts as 0, 1, 2, is sorted to 1,
  // 0, 2, and ends as 1, 0; Largest is then file 0.
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < processed.Files.size(); ++i) {
    const ProcessedFile& file = processed.Files[i];
    files.push_back(fileValue(file));
    if (!file.Exists) continue;
    available.push_back(files.back());
    // Only files with known dimensions get in, which is what allows width() below to dereference
    // Dimensions without a test.
    if (file.Dimensions) candidates.push_back(i);
  }
  auto width = [&](std::size_t i) { return processed.Files[i].Dimensions->width; };
  // The sort has to be stable: equal widths keep their configured order, and std::unique keeps the
  // first of each run, so the size configured first wins. std::unique also relies on the sort to
  // bring equal widths together.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](std::size_t a, std::size_t b) { return width(a) < width(b); });
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [&](std::size_t a, std::size_t b) { return width(a) == width(b); }),
                   candidates.end());
  List candidateValues;
  for (std::size_t i : candidates) candidateValues.push_back(files[i]);

  // Thumbnail and Largest are copied out here, before the lists they come from are moved into the
  // record below.
  const Value none = fileValue(ProcessedFile{});
  const Value thumbnail = files.empty() ? none : files.front();
  const Value largest = !candidateValues.empty() ? candidateValues.back()
                        : !available.empty()     ? available.back()
                                                 : thumbnail;
  record.add("State", stateName(processed.State))
      .add("Files", Value(std::move(files)))
      .add("Available", Value(std::move(available)))
      .add("Candidates", Value(std::move(candidateValues)))
      .add("Thumbnail", thumbnail)
      .add("Largest", largest);
}

// The number of fields addProcessed adds, used to size the records it is called on; it has to
// change along with that function.
constexpr std::size_t kProcessedFields = 6;

Value imageValue(Image image, const ProcessedImage& processed) {
  Record record;
  record.reserve(6 + kProcessedFields)
      .add("Id", std::move(image.Id))
      .add("Title", std::move(image.Title))
      .add("Description", std::move(image.Description))
      .add("CreatedAt", image.CreatedAt)
      .add("OriginalName", std::move(image.OriginalName))
      .add("MimeType", std::move(image.MimeType));
  addProcessed(record, processed);
  return Value(std::move(record));
}

Value albumImageValue(AlbumImage entry, const ProcessedImage& processed) {
  Record record;
  record.reserve(4 + kProcessedFields)
      .add("Id", std::move(entry.Id))
      .add("Title", std::move(entry.Title))
      .add("Description", std::move(entry.Description))
      .add("Position", entry.Position);
  addProcessed(record, processed);
  return Value(std::move(record));
}

// Items with what the folder holds of each, by position; an item without is shown as waiting.
template <class T, class Convert>
Value listWith(std::optional<std::vector<T>> items, const std::vector<ProcessedImage>& processed, Convert convert) {
  // As in listOf, an absent list gives a default Value and not an empty list.
  if (!items) return Value();
  const ProcessedImage unknown;
  List list;
  list.reserve(items->size());
  // processed may be shorter than items: with three items and two entries, the third item is
  // converted with unknown. Surplus entries are ignored.
  for (std::size_t i = 0; i < items->size(); ++i)
    list.push_back(convert(std::move((*items)[i]), i < processed.size() ? processed[i] : unknown));
  return Value(std::move(list));
}

Value albumValue(Album album, const std::vector<ProcessedImage>& processed) {
  Record record;
  record.reserve(5)
      .add("Id", std::move(album.Id))
      .add("Title", std::move(album.Title))
      .add("Description", std::move(album.Description))
      .add("CreatedAt", album.CreatedAt)
      .add("Images", listWith(std::move(album.Images), processed, albumImageValue));
  return Value(std::move(record));
}

// An album as a list or a choice shows it; a cover's processed fields come with it when known.
Value albumSummaryValue(AlbumSummary summary, const ProcessedImage* cover) {
  Record record;
  record.reserve(7)
      .add("Id", std::move(summary.Album.Id))
      .add("Title", std::move(summary.Album.Title))
      .add("Description", std::move(summary.Album.Description))
      .add("CreatedAt", summary.Album.CreatedAt)
      .add("Count", summary.Count);
  Record coverRecord;
  // Cover is copied here, not moved, because HasCover still tests it for emptiness two lines down.
  // The Cover record is added even for an album without a cover, so a template can read its fields
  // without checking first.
  coverRecord.reserve(1 + kProcessedFields).add("Id", summary.Cover);
  addProcessed(coverRecord, cover ? *cover : ProcessedImage{});
  record.add("HasCover", !summary.Cover.empty()).add("Cover", Value(std::move(coverRecord)));
  return Value(std::move(record));
}

Value summaries(std::vector<AlbumSummary> albums) {
  List list;
  list.reserve(albums.size());
  // No cover files are passed, so Cover carries its Id but default processed fields, even where
  // HasCover is true.
  for (AlbumSummary& album : albums) list.push_back(albumSummaryValue(std::move(album), nullptr));
  return Value(std::move(list));
}

// An entry in the editor: beside its own fields, its place counted from 0 (Index) and from 1
// (Number), the places one earlier and one later, and whether it is first or last; the forms
// that move it post these places.
Value editorEntryValue(AlbumImage entry, const ProcessedImage& processed, std::int64_t index, std::int64_t count) {
  // Earlier and Later are clamped to the list's ends. With a count of 3, index 0 gives Number 1,
  // Earlier 0 and Later 1, and index 2 gives Number 3, Earlier 1 and Later 2. A lone entry is both
  // first and last, and both its places are 0.
  Record record;
  record.reserve(10 + kProcessedFields)
      .add("Id", std::move(entry.Id))
      .add("Title", std::move(entry.Title))
      .add("Description", std::move(entry.Description))
      .add("Position", entry.Position)
      .add("Index", index)
      .add("Number", index + 1)
      .add("Earlier", index > 0 ? index - 1 : 0)
      .add("Later", index + 1 < count ? index + 1 : index)
      .add("IsFirst", index == 0)
      .add("IsLast", index + 1 == count);
  addProcessed(record, processed);
  return Value(std::move(record));
}

Value resultValue(Result result) {
  Record record;
  record.reserve(3)
      .add("Id", std::move(result.Id))
      .add("Success", result.Success)
      .add("Errors", listOf(std::move(result.Errors), text));
  return Value(std::move(record));
}

Value sizeValue(const SizeDefinition& definition) {
  Record record;
  record.add("Size", sizeRecord(definition.Size)).add("Suffix", definition.Suffix);
  return Value(std::move(record));
}

}  // namespace

Value toValue(ImageListData data) {
  Record record;
  record.reserve(2)
      .add("User", userValue(data.User))
      .add("Images", listWith(std::move(data.Images), data.Processed, imageValue))
      .add("Albums", summaries(std::move(data.Albums)));
  return Value(std::move(record));
}

// Passing a default ImageAlbums keeps the record's fields the same in both overloads, so Albums
// and AlbumChoices are present here too.
Value toValue(ImageDetailData data) { return toValue(std::move(data), ImageAlbums{}); }

Value toValue(ImageDetailData data, ImageAlbums albums) {
  Record record;
  record.reserve(3)
      .add("User", userValue(data.User))
      .add("Image", imageValue(std::move(data.Image), data.Processed))
      .add("IsMine", data.IsMine)
      .add("Albums", summaries(std::move(albums.Albums)))
      .add("AlbumChoices", summaries(std::move(albums.AlbumChoices)));
  return Value(std::move(record));
}

Value toValue(AlbumDetailData data) {
  Record record;
  record.reserve(3)
      .add("User", userValue(data.User))
      .add("Album", albumValue(std::move(data.Album), data.Processed))
      .add("IsMine", data.IsMine);
  return Value(std::move(record));
}

Value toValue(UploadData data) {
  Record record;
  record.reserve(2).add("User", userValue(data.User)).add("Results", listOf(std::move(data.Results), resultValue));
  return Value(std::move(record));
}

Value toValue(AlbumListData data) {
  List albums;
  albums.reserve(data.Albums.size());
  // Covers is matched to Albums by position; an album beyond its end gets a null pointer, which
  // albumSummaryValue turns into default processed fields.
  for (std::size_t i = 0; i < data.Albums.size(); ++i)
    albums.push_back(albumSummaryValue(std::move(data.Albums[i]), i < data.Covers.size() ? &data.Covers[i] : nullptr));
  Record record;
  record.reserve(2).add("User", userValue(data.User)).add("Albums", Value(std::move(albums)));
  return Value(std::move(record));
}

Value toValue(AlbumEditData data) {
  // One default stands in for missing files in both loops below, the album's entries and the
  // images listed beside them.
  const ProcessedImage unknown;
  List entries;
  // Without a list of images, entries stays an empty List, so the editor's Images is a list in
  // either case, unlike in albumValue.
  if (data.Album.Images) {
    const auto count = static_cast<std::int64_t>(data.Album.Images->size());
    entries.reserve(data.Album.Images->size());
    // The loop moves the elements out but leaves the vector itself in place, so its size still
    // bounds the loop and agrees with count.
    for (std::size_t i = 0; i < data.Album.Images->size(); ++i)
      entries.push_back(editorEntryValue(std::move((*data.Album.Images)[i]),
                                         i < data.Processed.size() ? data.Processed[i] : unknown,
                                         static_cast<std::int64_t>(i), count));
  }
  // Has the same five fields as albumValue builds, but its Images are editor entries that also
  // carry their places.
  Record album;
  album.reserve(5)
      .add("Id", std::move(data.Album.Id))
      .add("Title", std::move(data.Album.Title))
      .add("Description", std::move(data.Album.Description))
      .add("CreatedAt", data.Album.CreatedAt)
      .add("Images", Value(std::move(entries)));
  List images;
  images.reserve(data.Images.size());
  for (std::size_t i = 0; i < data.Images.size(); ++i)
    images.push_back(imageValue(std::move(data.Images[i]), i < data.ImageFiles.size() ? data.ImageFiles[i] : unknown));
  // The outer Images holds the separate data.Images, paired with data.ImageFiles; the album's own
  // entries are under Album.
  Record record;
  record.reserve(3)
      .add("User", userValue(data.User))
      .add("Album", Value(std::move(album)))
      .add("Images", Value(std::move(images)));
  return Value(std::move(record));
}

html::Globals templateGlobals(const Config& config) {
  html::Globals globals;
  // config is const, so the sizes are copied, and the globals do not refer back to it.
  globals.emplace("Sizes", listOf(config.Sizes, sizeValue));
  return globals;
}

}  // namespace tavo::service
