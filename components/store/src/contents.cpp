#include "tavro/store/contents.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "connection.hpp"
#include "duckdb.hpp"
#include "engine.hpp"

namespace tavro::store {
namespace {

// $1 content hashes, $2 project: the rows holding each hash. Only the hash
// column is read, not the stored bytes.
constexpr const char* kContentRows =
    "SELECT content_hash, rowid FROM file_contents "
    "WHERE content_hash IN (SELECT UNNEST($1::VARCHAR[])) AND ($2 = 0 OR project_id = $2)";

// $1 content hashes, $2 project, $3 and $4 the rows [$3, $4) that hold
// them: the engine then unpacks the stored bytes of those rows only.
constexpr const char* kContentsInRows =
    "SELECT content_hash, ANY_VALUE(content) FROM file_contents "
    "WHERE content_hash IN (SELECT UNNEST($1::VARCHAR[])) AND ($2 = 0 OR project_id = $2) "
    "AND rowid >= $3 AND rowid < $4 "
    "GROUP BY content_hash";

// Content hashes whose stored bytes lie in the rows [first_row, end_row).
struct ContentPart {
  std::vector<std::string> hashes;
  std::int64_t first_row = 0;
  std::int64_t end_row = 0;
};

using Contents = std::map<std::string, std::string>;

duckdb::Value text_list(const std::vector<std::string>& texts) {
  duckdb::vector<duckdb::Value> values;
  values.reserve(texts.size());
  for (const std::string& text : texts) values.emplace_back(text);
  return duckdb::Value::LIST(duckdb::LogicalType::VARCHAR, std::move(values));
}

// The hashes in up to `parts` parts that the engine can read side by side:
// the parts are cut by row position and no two parts share a run. Each hash
// goes with its first row. Where a hash goes only decides how fast it is
// read.
Expected<std::vector<ContentPart>, StoreError> content_parts(duckdb::Connection& connection,
                                                             const std::set<std::string>& hashes,
                                                             std::int64_t project_id, std::size_t parts) {
  constexpr std::int64_t kRowsUnpackedTogether = STANDARD_VECTOR_SIZE;
  auto result = engine::execute(connection, kContentRows,
                                {text_list({hashes.begin(), hashes.end()}), duckdb::Value::BIGINT(project_id)});
  if (!result) return unexpected(std::move(result).error());
  std::map<std::string, std::int64_t> first_row;
  try {
    auto& rows = **result;
    for (duckdb::idx_t row = 0; row < rows.RowCount(); ++row) {
      const std::int64_t at = rows.GetValue(1, row).GetValue<std::int64_t>();
      auto [entry, fresh] = first_row.try_emplace(rows.GetValue(0, row).GetValue<std::string>(), at);
      if (!fresh) entry->second = std::min(entry->second, at);
    }
  } catch (const std::exception& error) {
    return unexpected(engine::error_of(error));
  }
  std::map<std::int64_t, std::vector<std::string>> by_run;
  for (auto& [hash, row] : first_row) by_run[row / kRowsUnpackedTogether].push_back(hash);
  // Consecutive runs, as many in each part as the others or one more.
  std::vector<ContentPart> out;
  const std::size_t count = std::min(parts, by_run.size());
  auto run = by_run.begin();
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t take = by_run.size() / count + (i < by_run.size() % count ? 1 : 0);
    ContentPart& part = out.emplace_back();
    part.first_row = run->first * kRowsUnpackedTogether;
    for (std::size_t k = 0; k < take; ++k, ++run) {
      part.hashes.insert(part.hashes.end(), run->second.begin(), run->second.end());
      part.end_row = (run->first + 1) * kRowsUnpackedTogether;
    }
  }
  return out;
}

Expected<Contents, StoreError> read_part(duckdb::Connection& connection, const ContentPart& part,
                                         std::int64_t project_id) {
  auto result = engine::execute(connection, kContentsInRows,
                                {text_list(part.hashes), duckdb::Value::BIGINT(project_id),
                                 duckdb::Value::BIGINT(part.first_row), duckdb::Value::BIGINT(part.end_row)});
  if (!result) return unexpected(std::move(result).error());
  Contents out;
  try {
    auto& rows = **result;
    for (duckdb::idx_t row = 0; row < rows.RowCount(); ++row) {
      const duckdb::Value content = rows.GetValue(1, row);
      if (content.IsNull()) throw std::runtime_error("Conversion Error: NULL in column 1");
      out[rows.GetValue(0, row).GetValue<std::string>()] = duckdb::StringValue::Get(content);
    }
  } catch (const std::exception& error) {
    return unexpected(engine::error_of(error));
  }
  return out;
}

}  // namespace

Expected<Contents, StoreError> read_file_contents(Store& store, const std::set<std::string>& hashes,
                                                  std::int64_t project_id, std::size_t readers) {
  if (hashes.empty()) return Contents{};
  std::vector<OwnedSession> connections;
  auto first = store.another_session();
  if (!first) return unexpected(std::move(first).error());
  connections.push_back(std::move(*first));
  auto parts = content_parts(connection_of(connections.front().session()), hashes, project_id, std::max<std::size_t>(readers, 1));
  if (!parts) return unexpected(std::move(parts).error());
  while (connections.size() < parts->size()) {
    auto connection = store.another_session();
    if (!connection) return unexpected(std::move(connection).error());
    connections.push_back(std::move(*connection));
  }
  std::vector<Expected<Contents, StoreError>> read(parts->size(), Contents{});
  {
    std::vector<std::jthread> others;  // joined before the connections and results go
    for (std::size_t i = 1; i < parts->size(); ++i) {
      others.emplace_back([&, i] { read[i] = read_part(connection_of(connections[i].session()), (*parts)[i], project_id); });
    }
    if (!parts->empty()) read[0] = read_part(connection_of(connections[0].session()), (*parts)[0], project_id);
  }
  Contents contents;
  for (Expected<Contents, StoreError>& part : read) {
    if (!part) return unexpected(std::move(part).error());
    contents.merge(*part);
  }
  return contents;
}

}  // namespace tavro::store
