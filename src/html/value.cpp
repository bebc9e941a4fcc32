/*
 * Builds the immutable shared values that templates read, and the records that hold their fields
 * and methods. Text, lists and records are moved into shared storage on construction, while a
 * Record stays a plain growing pair of vectors until a Value takes it. Lookups scan those vectors
 * in insertion order.
 */
#include "html/value.hpp"

namespace tavo::html {

Value::Value(std::string text) {
  // The empty text needs no allocation: a null pointer stands for it.
  if (!text.empty()) {
    data_ = std::make_shared<const std::string>(std::move(text));
  } else {
    // Assigning a typed null pointer keeps the kind string; without it the value would stay
    // absent.
    data_ = std::shared_ptr<const std::string>();
  }
}

Value::Value(List items) : data_(std::make_shared<const List>(std::move(items))) {}

Value::Value(Record record) : data_(std::make_shared<const Record>(std::move(record))) {}

// Gives list() something to refer to when the value is absent.
const List& Value::emptyList() noexcept {
  static const List kEmpty;
  return kEmpty;
}

// A record is true even without fields, and the text "0" is true because only its length counts.
bool Value::truthy() const noexcept {
  switch (kind()) {
    case Kind::absent: return false;
    case Kind::boolean: return boolean();
    case Kind::integer: return integer() != 0;
    case Kind::string: return !string().empty();
    case Kind::timestamp: return true;
    case Kind::list: return !list().empty();
    case Kind::record: return true;
  }
  return false;
}

std::string_view kindName(Value::Kind kind) noexcept {
  switch (kind) {
    case Value::Kind::absent: return "absent";
    case Value::Kind::boolean: return "boolean";
    case Value::Kind::integer: return "integer";
    case Value::Kind::string: return "string";
    case Value::Kind::timestamp: return "time";
    case Value::Kind::list: return "list";
    case Value::Kind::record: return "record";
  }
  return "value";
}

Record& Record::reserve(std::size_t count) {
  fields_.reserve(count);
  return *this;
}

// Duplicates are kept, and field() finds the first. Growth may move the fields, so pointers from
// field() do not survive an add().
Record& Record::add(std::string name, Value value) {
  fields_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Record& Record::addMethod(std::string name, Method method) {
  methods_.emplace_back(std::move(name), std::move(method));
  return *this;
}

const Value* Record::field(std::string_view name) const noexcept {
  for (const auto& [fieldName, value] : fields_) {
    if (detail::sameName(fieldName, name)) return &value;
  }
  return nullptr;
}

// Methods are searched apart from fields, so one name may be both.
const Record::Method* Record::method(std::string_view name) const noexcept {
  for (const auto& [methodName, method] : methods_) {
    if (detail::sameName(methodName, name)) return &method;
  }
  return nullptr;
}

}  // namespace tavo::html
