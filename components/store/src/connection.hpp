#pragma once
// The engine instance behind a store, and how the store's own sources reach
// the engine connection behind a Store or a Session. Only the store's
// sources (and tests of its internals) include this: everything else runs
// its statements through Session.

#include <filesystem>
#include <memory>

#include "tavro/base/expected.hpp"
#include "tavro/store/db.hpp"
#include "tavro/store/error.hpp"
#include "tavro/store/key.hpp"
#include "tavro/store/session.hpp"

namespace duckdb {
class DuckDB;
class Connection;
}  // namespace duckdb

namespace tavro::store {

// An in-memory engine instance and its one connection. A connection with a
// database file attached also holds this process's claim on that file, which
// is released only after the engine has closed it.
struct DbConnection {
  std::shared_ptr<const void> file_claim;
  std::unique_ptr<duckdb::DuckDB> database;
  std::unique_ptr<duckdb::Connection> connection;

  DbConnection();
  DbConnection(DbConnection&&) noexcept;
  // Closes this connection (engine first, claim last) before taking over.
  DbConnection& operator=(DbConnection&& other) noexcept;
  DbConnection(const DbConnection&) = delete;
  DbConnection& operator=(const DbConnection&) = delete;
  ~DbConnection();

  // Closes the connection and the engine, then gives up the file claim.
  void close() noexcept;
};

// A new in-memory connection with the store's settings (threads as asked,
// memory limit from TAVRO_DUCKDB_MEMORY_LIMIT, extension autoloading off,
// spill files encrypted).
Expected<DbConnection, StoreError> configured_connection(EngineThreads threads = EngineThreads::Configured);

// A configured connection with the database file attached as `tavro`,
// encrypted with the key, and made current. The file is claimed for this
// process: a second attach of the same file in this process fails like the
// engine's lock error from another process.
Expected<DbConnection, StoreError> encrypted_connection(const std::filesystem::path& path,
                                                        const DbKey& key,
                                                        EngineThreads threads = EngineThreads::Configured,
                                                        Access access = Access::ReadWrite);

// The engine connection a session runs on, for the store's own work that
// needs more than a Session gives (statements prepared once and kept, the
// catalog, appenders over its own staging).
duckdb::Connection& connection_of(const Session& session);
// The store's own connection.
inline duckdb::Connection& connection_of(Store& store) { return connection_of(store.session()); }

}  // namespace tavro::store
