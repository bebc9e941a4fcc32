#include "service/template_data.hpp"

#include <memory>

namespace tavo::service {
namespace {

using html::List;
using html::Record;
using html::Value;

template <class T, class Convert>
Value listOf(const std::vector<T>& items, Convert convert) {
  List list;
  list.reserve(items.size());
  for (const T& item : items) list.push_back(convert(item));
  return Value(std::move(list));
}

template <class T, class Convert>
Value listOf(const std::optional<std::vector<T>>& items, Convert convert) {
  return items ? listOf(*items, convert) : Value();
}

Value text(const std::string& s) { return Value(s); }

Value userValue(const UserInfo& user) {
  Record record;
  record.add("Id", user.Id).add("Name", user.Name).add("Email", user.Email);
  record.add("Roles", listOf(user.Roles, text));
  auto roles = std::make_shared<const UserInfo>(user);
  record.addMethod("HasRole", [roles](std::span<const Value> arguments) -> tavo::Result<Value> {
    if (arguments.size() != 1 || arguments[0].kind() != Value::Kind::string)
      return Error{"HasRole takes one text argument"};
    return Value(roles->HasRole(arguments[0].string()));
  });
  return Value(std::move(record));
}

Value imageValue(const Image& image) {
  Record record;
  record.add("Id", image.Id)
      .add("Title", image.Title)
      .add("Description", image.Description)
      .add("CreatedAt", image.CreatedAt)
      .add("OriginalName", image.OriginalName)
      .add("MimeType", image.MimeType);
  return Value(std::move(record));
}

Value albumImageValue(const AlbumImage& entry) {
  Record record;
  record.add("Id", entry.Id).add("Title", entry.Title).add("Description", entry.Description).add("Position", entry.Position);
  return Value(std::move(record));
}

Value albumValue(const Album& album) {
  Record record;
  record.add("Id", album.Id)
      .add("Title", album.Title)
      .add("Description", album.Description)
      .add("CreatedAt", album.CreatedAt)
      .add("Images", listOf(album.Images, albumImageValue));
  return Value(std::move(record));
}

Value resultValue(const Result& result) {
  Record record;
  record.add("Id", result.Id).add("Success", result.Success).add("Errors", listOf(result.Errors, text));
  return Value(std::move(record));
}

Value sizeValue(const SizeDefinition& definition) {
  Record size;
  size.add("Width", definition.Size.Width).add("Height", definition.Size.Height).add("Format", definition.Size.Format);
  Record record;
  record.add("Size", Value(std::move(size))).add("Suffix", definition.Suffix);
  return Value(std::move(record));
}

}  // namespace

Value toValue(const ImageListData& data) {
  Record record;
  record.add("User", userValue(data.User)).add("Images", listOf(data.Images, imageValue));
  return Value(std::move(record));
}

Value toValue(const ImageDetailData& data) {
  Record record;
  record.add("User", userValue(data.User)).add("Image", imageValue(data.Image)).add("IsMine", data.IsMine);
  return Value(std::move(record));
}

Value toValue(const AlbumDetailData& data) {
  Record record;
  record.add("User", userValue(data.User)).add("Album", albumValue(data.Album)).add("IsMine", data.IsMine);
  return Value(std::move(record));
}

Value toValue(const UploadData& data) {
  Record record;
  record.add("User", userValue(data.User)).add("Results", listOf(data.Results, resultValue));
  return Value(std::move(record));
}

html::Globals templateGlobals(const Config& config) {
  html::Globals globals;
  globals.emplace("Sizes", listOf(config.Sizes, sizeValue));
  return globals;
}

}  // namespace tavo::service
