#pragma once
// The statement batches that create the store's schema. Every statement is
// idempotent, so a batch can run on a database that already has its objects.

namespace tavro::store::schema_sql {

extern const char* const kBaseBatch;
extern const char* const kHistoryBatch;
extern const char* const kVectorBatch;
extern const char* const kParseCacheBatch;

}  // namespace tavro::store::schema_sql
