/*
 * Reads cells from a libpq result that it owns and clears at the end. The checked number and time
 * readers build on requiredText(), which tells a bad index from a null before it fetches the text.
 * Without a result there are zero rows and columns, and every cell reads as null. The views handed
 * out point into the result, so they must not outlive it.
 */
#include "pg/rows.hpp"

#include <charconv>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "pg/time.hpp"

namespace tavo::pg {
namespace {

bool inRange(const PGresult* result, int row, int column) {
  return result != nullptr && row >= 0 && row < PQntuples(result) && column >= 0 && column < PQnfields(result);
}

}  // namespace

void Rows::Clear::operator()(pg_result* result) const noexcept { PQclear(result); }

Rows::Rows(pg_result* result) noexcept : result_(result) {}

int Rows::rowCount() const noexcept { return result_ ? PQntuples(result_.get()) : 0; }

int Rows::columnCount() const noexcept { return result_ ? PQnfields(result_.get()) : 0; }

std::string_view Rows::columnName(int column) const noexcept {
  // PQfname returns null for a column out of range, and a string_view must not be built from a
  // null pointer.
  const char* name = result_ ? PQfname(result_.get(), column) : nullptr;
  return name != nullptr ? std::string_view(name) : std::string_view();
}

bool Rows::isNull(int row, int column) const noexcept {
  return !inRange(result_.get(), row, column) || PQgetisnull(result_.get(), row, column) != 0;
}

std::string_view Rows::text(int row, int column) const noexcept {
  // This also stops bad indices before they reach PQgetvalue.
  if (isNull(row, column)) return {};
  return {PQgetvalue(result_.get(), row, column), static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
}

Expected<std::string_view> Rows::requiredText(int row, int column) const {
  // Tested first because isNull() is true for a bad index too, which would give the wrong message.
  if (!inRange(result_.get(), row, column)) {
    return makeError(
        fmt::format("no cell at row {}, column {} ({} rows of {} columns)", row, column, rowCount(), columnCount()));
  }
  if (isNull(row, column)) return makeError(fmt::format("column \"{}\" of row {} is null", columnName(column), row));
  return text(row, column);
}

Expected<std::int64_t> Rows::int64(int row, int column) const {
  auto cell = requiredText(row, column);
  if (!cell) return cell.error();
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(cell->data(), cell->data() + cell->size(), value);
  // from_chars stops at the first character it cannot use, so "12ab" parses as 12 and only the end
  // check rejects it; overflow shows in the error code.
  if (error != std::errc() || end != cell->data() + cell->size()) {
    return makeError(
        fmt::format("column \"{}\" of row {} is not a 64-bit integer: \"{}\"", columnName(column), row, *cell));
  }
  return value;
}

Expected<Timestamp> Rows::timestamp(int row, int column) const {
  auto cell = requiredText(row, column);
  if (!cell) return cell.error();
  auto time = parseTimestamptz(*cell);
  if (!time)
    return makeError(fmt::format("column \"{}\" of row {}: {}", columnName(column), row, time.error().message));
  return time;
}

std::int64_t Rows::affectedRows() const noexcept {
  if (!result_) return 0;
  const std::string_view count = PQcmdTuples(result_.get());
  std::int64_t value = 0;
  // For a command without a count PQcmdTuples returns an empty string, nothing is parsed, and
  // value stays 0.
  std::from_chars(count.data(), count.data() + count.size(), value);
  return value;
}

}  // namespace tavo::pg
