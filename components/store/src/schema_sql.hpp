#pragma once
// The statement batches that create the store's schema. Every statement is
// idempotent, so a batch can run on a database that already has its objects.

// The database clock in whole unix seconds, the default of every time
// column. The engine is built without its time-zone extension, and
// epoch() of a zoned timestamp needs it; read as a plain UTC timestamp the
// clock gives the same seconds.
#define TAVRO_SQL_NOW "CAST(epoch(CAST(current_timestamp AS TIMESTAMP)) AS BIGINT)"

namespace tavro::store::schema_sql {

extern const char* const kBaseBatch;
extern const char* const kHistoryBatch;
extern const char* const kVectorBatch;
extern const char* const kParseCacheBatch;

}  // namespace tavro::store::schema_sql
