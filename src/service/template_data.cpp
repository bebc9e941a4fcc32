#include "service/template_data.hpp"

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

template <class T, class Convert>
Value listOf(std::optional<std::vector<T>> items, Convert convert) {
  return items ? listOf(std::move(*items), convert) : Value();
}

Value text(std::string s) { return Value(std::move(s)); }

Value userValue(const UserInfo& user) {
  Record record;
  record.reserve(4).add("Id", user.Id).add("Name", user.Name).add("Email", user.Email);
  record.add("Roles", listOf(user.Roles, text));
  auto roles = std::make_shared<const UserInfo>(user);
  record.addMethod("HasRole", [roles](std::span<const Value> arguments) -> Expected<Value> {
    if (arguments.size() != 1 || arguments[0].kind() != Value::Kind::string)
      return Error{"HasRole takes one text argument"};
    return Value(roles->HasRole(arguments[0].string()));
  });
  return Value(std::move(record));
}

Value imageValue(Image image) {
  Record record;
  record.reserve(6)
      .add("Id", std::move(image.Id))
      .add("Title", std::move(image.Title))
      .add("Description", std::move(image.Description))
      .add("CreatedAt", image.CreatedAt)
      .add("OriginalName", std::move(image.OriginalName))
      .add("MimeType", std::move(image.MimeType));
  return Value(std::move(record));
}

Value albumImageValue(AlbumImage entry) {
  Record record;
  record.reserve(4)
      .add("Id", std::move(entry.Id))
      .add("Title", std::move(entry.Title))
      .add("Description", std::move(entry.Description))
      .add("Position", entry.Position);
  return Value(std::move(record));
}

Value albumValue(Album album) {
  Record record;
  record.reserve(5)
      .add("Id", std::move(album.Id))
      .add("Title", std::move(album.Title))
      .add("Description", std::move(album.Description))
      .add("CreatedAt", album.CreatedAt)
      .add("Images", listOf(std::move(album.Images), albumImageValue));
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
  Record size;
  size.add("Width", definition.Size.Width).add("Height", definition.Size.Height).add("Format", definition.Size.Format);
  Record record;
  record.add("Size", Value(std::move(size))).add("Suffix", definition.Suffix);
  return Value(std::move(record));
}

}  // namespace

Value toValue(ImageListData data) {
  Record record;
  record.reserve(2).add("User", userValue(data.User)).add("Images", listOf(std::move(data.Images), imageValue));
  return Value(std::move(record));
}

Value toValue(ImageDetailData data) {
  Record record;
  record.reserve(3)
      .add("User", userValue(data.User))
      .add("Image", imageValue(std::move(data.Image)))
      .add("IsMine", data.IsMine);
  return Value(std::move(record));
}

Value toValue(AlbumDetailData data) {
  Record record;
  record.reserve(3)
      .add("User", userValue(data.User))
      .add("Album", albumValue(std::move(data.Album)))
      .add("IsMine", data.IsMine);
  return Value(std::move(record));
}

Value toValue(UploadData data) {
  Record record;
  record.reserve(2).add("User", userValue(data.User)).add("Results", listOf(std::move(data.Results), resultValue));
  return Value(std::move(record));
}

html::Globals templateGlobals(const Config& config) {
  html::Globals globals;
  globals.emplace("Sizes", listOf(config.Sizes, sizeValue));
  return globals;
}

}  // namespace tavo::service
