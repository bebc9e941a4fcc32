#pragma once
// The outcome of one statement, read in full. It holds no connection: the connection went back to
// the pool before the rows were handed out, so keeping a Rows alive costs memory only.

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

struct pg_result;  // libpq's PGresult

namespace tavo::pg {

// Movable, not copyable. Reads are const and may run on several threads at once.
// Row and column numbers count from 0; the plain accessors (isNull, text) expect them in range and
// treat anything else as a null. The checked ones (requiredText, int64, timestamp) fail with a
// message naming the column and row for a null, an out-of-range cell or a malformed value.
class Rows {
 public:
  Rows() = default;
  explicit Rows(pg_result* result) noexcept;  // takes ownership

  int rowCount() const noexcept;
  int columnCount() const noexcept;
  std::string_view columnName(int column) const noexcept;

  bool isNull(int row, int column) const noexcept;
  // The cell's text; empty for a null.
  std::string_view text(int row, int column) const noexcept;
  // The cell's text; fails for a null.
  Expected<std::string_view> requiredText(int row, int column) const;
  Expected<std::int64_t> int64(int row, int column) const;
  // A timestamptz cell, with the offset the server printed it in.
  Expected<Timestamp> timestamp(int row, int column) const;

  // Rows changed by an INSERT, UPDATE or DELETE (or returned by a SELECT); 0 for other commands.
  std::int64_t affectedRows() const noexcept;

 private:
  struct Clear {
    void operator()(pg_result* result) const noexcept;
  };

  std::unique_ptr<pg_result, Clear> result_;
};

}  // namespace tavo::pg
