/*
 * Holds the store's schema as four SQL scripts that create its sequences, tables and indexes. The
 * base script has to run before the history script, whose id defaults draw from seq_generic_ids;
 * the vector and parse cache scripts use no sequence. Every statement says IF NOT EXISTS, so
 * running a script again keeps existing data, but editing a column here does not alter a table
 * that already exists. No foreign keys are declared: rows refer to each other by plain ids, and
 * the code that deletes rows has to cover all dependent tables itself.
 */
#include "schema_sql.hpp"

namespace tavro::store::schema_sql {


// Sequences come first because the id defaults name them, and each table precedes its indexes. The
// raw string is closed and reopened around TAVRO_SQL_NOW, which must expand to a string literal
// for the pieces to join. A new table with a project_id also belongs in PROJECT_SCOPED_TABLES.
// Several keys leave project_id out, such as (type_id, interface_id) in impls, so those ids must
// not repeat between projects. A symbol's key includes body_hash: one object_path can have two
// rows if the bodies differ. projects.root_path must stay UNIQUE, as ensure_project's ON CONFLICT
// depends on it.
const char* const kBaseBatch = R"SQL(
CREATE SEQUENCE IF NOT EXISTS seq_projects START 1;
CREATE SEQUENCE IF NOT EXISTS seq_branches START 1;
CREATE SEQUENCE IF NOT EXISTS seq_packages START 1;
CREATE SEQUENCE IF NOT EXISTS seq_symbols START 1;
CREATE SEQUENCE IF NOT EXISTS seq_code_regions START 1;
CREATE SEQUENCE IF NOT EXISTS seq_findings START 1;
CREATE SEQUENCE IF NOT EXISTS seq_files START 1;
CREATE SEQUENCE IF NOT EXISTS seq_generic_ids START 1;

CREATE TABLE IF NOT EXISTS projects (
  id BIGINT PRIMARY KEY DEFAULT nextval('seq_projects'),
  name TEXT NOT NULL,
  root_path TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL DEFAULT )SQL" TAVRO_SQL_NOW R"SQL(,
  last_indexed_at INTEGER,
  last_opened_at INTEGER,
  index_state TEXT NOT NULL DEFAULT 'empty',
  index_fingerprint TEXT,
  index_started_at INTEGER,
  index_finished_at INTEGER,
  index_error TEXT,
  index_pid INTEGER,
  index_generation INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS app_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS project_locks (
  project_id INTEGER PRIMARY KEY,
  pid INTEGER NOT NULL,
  acquired_at INTEGER NOT NULL DEFAULT )SQL" TAVRO_SQL_NOW R"SQL(
);

CREATE TABLE IF NOT EXISTS branches (
  id BIGINT PRIMARY KEY DEFAULT nextval('seq_branches'),
  project_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  git_sha TEXT,
  indexed_at INTEGER NOT NULL DEFAULT )SQL" TAVRO_SQL_NOW R"SQL(,
  symbol_count INTEGER DEFAULT 0,
  file_count INTEGER DEFAULT 0,
  UNIQUE (project_id, name)
);
CREATE INDEX IF NOT EXISTS idx_branches_project ON branches(project_id);

CREATE TABLE IF NOT EXISTS packages (
  id BIGINT PRIMARY KEY DEFAULT nextval('seq_packages'),
  project_id INTEGER NOT NULL,
  import_path TEXT NOT NULL,
  module TEXT,
  UNIQUE (project_id, import_path)
);
CREATE INDEX IF NOT EXISTS idx_packages_project ON packages(project_id);

CREATE TABLE IF NOT EXISTS symbols (
  id BIGINT PRIMARY KEY DEFAULT nextval('seq_symbols'),
  project_id INTEGER NOT NULL,
  package_id BIGINT NOT NULL,
  object_path TEXT NOT NULL,
  name TEXT NOT NULL,
  display_name TEXT,
  name_expanded TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT '',
  receiver_type TEXT,
  signature_structured TEXT,
  doc TEXT,
  is_exported INTEGER NOT NULL DEFAULT 0,
  is_test INTEGER NOT NULL DEFAULT 0,
  body_hash TEXT NOT NULL DEFAULT '',
  token_hash TEXT NOT NULL DEFAULT '',
  UNIQUE (project_id, package_id, object_path, body_hash)
);
CREATE INDEX IF NOT EXISTS idx_symbols_project ON symbols(project_id);
CREATE INDEX IF NOT EXISTS idx_symbols_name ON symbols(name);
CREATE INDEX IF NOT EXISTS idx_symbols_pkg ON symbols(package_id);
CREATE INDEX IF NOT EXISTS idx_symbols_body_hash ON symbols(body_hash);

CREATE TABLE IF NOT EXISTS branch_files (
  branch_id INTEGER NOT NULL,
  project_id INTEGER NOT NULL,
  rel_path TEXT NOT NULL,
  package_id BIGINT,
  content_hash TEXT,
  is_generated INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (branch_id, rel_path)
);

CREATE TABLE IF NOT EXISTS branch_symbols (
  branch_id INTEGER NOT NULL,
  project_id INTEGER NOT NULL,
  symbol_id BIGINT NOT NULL,
  rel_path TEXT NOT NULL,
  start_byte INTEGER,
  end_byte INTEGER,
  PRIMARY KEY (branch_id, symbol_id)
);
CREATE INDEX IF NOT EXISTS idx_bs_path ON branch_symbols(branch_id, rel_path);
CREATE INDEX IF NOT EXISTS idx_bs_symbol ON branch_symbols(symbol_id);

CREATE TABLE IF NOT EXISTS code_regions (
  id BIGINT PRIMARY KEY DEFAULT nextval('seq_code_regions'),
  project_id INTEGER NOT NULL,
  branch_id INTEGER NOT NULL,
  symbol_id INTEGER NOT NULL,
  rel_path TEXT NOT NULL,
  region_key TEXT NOT NULL,
  parent_region_key TEXT,
  kind TEXT NOT NULL,
  start_byte INTEGER NOT NULL,
  end_byte INTEGER NOT NULL,
  nesting INTEGER NOT NULL DEFAULT 0,
  decision_kind TEXT,
  UNIQUE (project_id, branch_id, symbol_id, region_key)
);
CREATE INDEX IF NOT EXISTS idx_code_regions_path ON code_regions(project_id, branch_id, rel_path, start_byte, end_byte);
CREATE INDEX IF NOT EXISTS idx_code_regions_symbol ON code_regions(symbol_id);

CREATE TABLE IF NOT EXISTS code_region_scores (
  region_id INTEGER PRIMARY KEY,
  project_id INTEGER NOT NULL,
  complexity_score REAL,
  coupling_score REAL,
  churn_score REAL,
  side_effect_score REAL,
  rarity_score REAL,
  combined_score REAL,
  evidence TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_code_region_scores_project ON code_region_scores(project_id);

CREATE TABLE IF NOT EXISTS impls (
  project_id INTEGER NOT NULL,
  type_id INTEGER NOT NULL,
  interface_id INTEGER NOT NULL,
  PRIMARY KEY (type_id, interface_id)
);
CREATE INDEX IF NOT EXISTS idx_impls_project ON impls(project_id);
CREATE INDEX IF NOT EXISTS idx_impls_iface ON impls(interface_id);

CREATE TABLE IF NOT EXISTS relationships (
  project_id INTEGER NOT NULL,
  from_symbol INTEGER NOT NULL,
  to_symbol INTEGER NOT NULL,
  kind TEXT NOT NULL,
  PRIMARY KEY (from_symbol, to_symbol, kind)
);
CREATE INDEX IF NOT EXISTS idx_rel_to ON relationships(to_symbol, kind);

CREATE TABLE IF NOT EXISTS occurrences (
  project_id INTEGER NOT NULL,
  symbol_id INTEGER NOT NULL,
  ref_symbol_id INTEGER NOT NULL,
  roles INTEGER NOT NULL DEFAULT 0,
  byte_offset INTEGER,
  PRIMARY KEY (symbol_id, ref_symbol_id, byte_offset)
);
CREATE INDEX IF NOT EXISTS idx_occ_project ON occurrences(project_id);
CREATE INDEX IF NOT EXISTS idx_occ_ref ON occurrences(ref_symbol_id, roles);

CREATE TABLE IF NOT EXISTS scores (
  symbol_id BIGINT PRIMARY KEY,
  project_id INTEGER NOT NULL,
  fan_in INTEGER NOT NULL DEFAULT 0,
  fan_out INTEGER NOT NULL DEFAULT 0,
  degree INTEGER NOT NULL DEFAULT 0,
  pagerank REAL NOT NULL DEFAULT 0.0,
  hotspot REAL NOT NULL DEFAULT 0.0,
  health REAL NOT NULL DEFAULT 0.0,
  risk REAL NOT NULL DEFAULT 0.0,
  ambiguity_score REAL NOT NULL DEFAULT 0.0,
  complexity_rank REAL,
  coupling_rank REAL,
  churn_rank REAL,
  combined_score REAL NOT NULL DEFAULT 0.0,
  ambiguity_doc_body REAL,
  ambiguity_sig_body REAL,
  ambiguity_doc_sig REAL
);
CREATE INDEX IF NOT EXISTS idx_scores_project ON scores(project_id);

CREATE TABLE IF NOT EXISTS findings (
  id BIGINT PRIMARY KEY DEFAULT nextval('seq_findings'),
  project_id INTEGER NOT NULL,
  symbol_id INTEGER NOT NULL,
  file_id INTEGER,
  category TEXT NOT NULL,
  severity TEXT NOT NULL DEFAULT 'warn',
  message TEXT NOT NULL,
  detail TEXT,
  UNIQUE (symbol_id, category, message)
);
CREATE INDEX IF NOT EXISTS idx_findings_project ON findings(project_id);
CREATE INDEX IF NOT EXISTS idx_findings_symbol ON findings(symbol_id);
CREATE INDEX IF NOT EXISTS idx_findings_severity ON findings(severity, category);

CREATE TABLE IF NOT EXISTS files (
  id BIGINT PRIMARY KEY DEFAULT nextval('seq_files'),
  project_id INTEGER NOT NULL,
  path TEXT NOT NULL,
  package_id BIGINT,
  content_hash TEXT,
  indexed_at INTEGER NOT NULL DEFAULT )SQL" TAVRO_SQL_NOW R"SQL(,
  is_generated INTEGER NOT NULL DEFAULT 0,
  language TEXT,
  line_count INTEGER NOT NULL DEFAULT 0,
  size_bytes BIGINT NOT NULL DEFAULT 0,
  UNIQUE (project_id, path)
);
CREATE INDEX IF NOT EXISTS idx_files_project ON files(project_id);
CREATE INDEX IF NOT EXISTS idx_files_hash ON files(project_id, content_hash);
CREATE INDEX IF NOT EXISTS idx_files_pkg ON files(package_id);

CREATE TABLE IF NOT EXISTS file_contents (
  project_id INTEGER NOT NULL,
  content_hash TEXT NOT NULL,
  content BLOB NOT NULL,
  size INTEGER NOT NULL,
  line_count INTEGER NOT NULL,
  encoding TEXT NOT NULL DEFAULT 'utf8',
  PRIMARY KEY (project_id, content_hash)
);

CREATE TABLE IF NOT EXISTS git_signals (
  file_id BIGINT PRIMARY KEY,
  project_id INTEGER NOT NULL,
  changes_90d INTEGER NOT NULL DEFAULT 0,
  last_author TEXT,
  last_touched_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_git_signals_project ON git_signals(project_id);

CREATE TABLE IF NOT EXISTS clones (
  project_id INTEGER NOT NULL,
  cluster_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  symbol_id INTEGER NOT NULL,
  confidence REAL NOT NULL DEFAULT 1.0,
  start_token INTEGER NOT NULL DEFAULT 0,
  end_token INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (cluster_id, kind, symbol_id)
);
CREATE INDEX IF NOT EXISTS idx_clones_project ON clones(project_id);
CREATE INDEX IF NOT EXISTS idx_clones_kind_cluster ON clones(kind, cluster_id);
CREATE INDEX IF NOT EXISTS idx_clones_symbol ON clones(symbol_id);

CREATE TABLE IF NOT EXISTS clusters (
  project_id INTEGER NOT NULL,
  graph_kind TEXT NOT NULL,
  node_id INTEGER NOT NULL,
  cluster_id INTEGER NOT NULL,
  PRIMARY KEY (graph_kind, node_id)
);
CREATE INDEX IF NOT EXISTS idx_clusters_project ON clusters(project_id);
CREATE INDEX IF NOT EXISTS idx_clusters_kind_cluster ON clusters(graph_kind, cluster_id);

CREATE TABLE IF NOT EXISTS cluster_meta (
  project_id INTEGER NOT NULL,
  graph_kind TEXT NOT NULL,
  cluster_id INTEGER NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  modularity REAL NOT NULL DEFAULT 0,
  representative_id INTEGER,
  label TEXT,
  PRIMARY KEY (graph_kind, cluster_id)
);
CREATE INDEX IF NOT EXISTS idx_cluster_meta_project ON cluster_meta(project_id);

CREATE TABLE IF NOT EXISTS co_change_pairs (
  project_id INTEGER NOT NULL,
  file_a_id INTEGER NOT NULL,
  file_b_id INTEGER NOT NULL,
  co_changes INTEGER NOT NULL DEFAULT 0,
  last_seen INTEGER,
  score REAL NOT NULL DEFAULT 0,
  PRIMARY KEY (file_a_id, file_b_id)
);
CREATE INDEX IF NOT EXISTS idx_co_change_pairs_project ON co_change_pairs(project_id);

CREATE TABLE IF NOT EXISTS mirror_packages (
  project_id INTEGER NOT NULL,
  pkg_a_id INTEGER NOT NULL,
  pkg_b_id INTEGER NOT NULL,
  overlap_count INTEGER NOT NULL DEFAULT 0,
  pkg_a_size INTEGER NOT NULL DEFAULT 0,
  pkg_b_size INTEGER NOT NULL DEFAULT 0,
  score REAL NOT NULL DEFAULT 0,
  PRIMARY KEY (pkg_a_id, pkg_b_id)
);
CREATE INDEX IF NOT EXISTS idx_mirror_packages_project ON mirror_packages(project_id);

CREATE TABLE IF NOT EXISTS embedding_bodies (
  project_id INTEGER NOT NULL,
  body_hash TEXT NOT NULL,
  model TEXT NOT NULL,
  dim INTEGER NOT NULL DEFAULT 1024,
  PRIMARY KEY (project_id, body_hash)
);

CREATE TABLE IF NOT EXISTS embedding_docs (
  project_id INTEGER NOT NULL,
  doc_hash TEXT NOT NULL,
  model TEXT NOT NULL,
  dim INTEGER NOT NULL DEFAULT 1024,
  PRIMARY KEY (project_id, doc_hash)
);

CREATE TABLE IF NOT EXISTS embedding_sigs (
  project_id INTEGER NOT NULL,
  sig_hash TEXT NOT NULL,
  model TEXT NOT NULL,
  dim INTEGER NOT NULL DEFAULT 1024,
  PRIMARY KEY (project_id, sig_hash)
);

CREATE TABLE IF NOT EXISTS embeddings (
  project_id INTEGER NOT NULL,
  hash TEXT NOT NULL,
  kind TEXT NOT NULL,
  model TEXT NOT NULL,
  dim INTEGER NOT NULL,
  vector BLOB NOT NULL,
  PRIMARY KEY (project_id, hash, kind)
);

CREATE TABLE IF NOT EXISTS ignores (
  project_id INTEGER NOT NULL,
  pattern TEXT NOT NULL,
  source TEXT NOT NULL,
  added_at INTEGER NOT NULL,
  PRIMARY KEY (project_id, pattern, source)
);
CREATE INDEX IF NOT EXISTS idx_ignores_project ON ignores(project_id);

CREATE TABLE IF NOT EXISTS id_watermark (
  project_id BIGINT NOT NULL,
  entity TEXT NOT NULL,
  next_id BIGINT NOT NULL,
  PRIMARY KEY (project_id, entity)
);

CREATE TABLE IF NOT EXISTS imports (
  project_id INTEGER NOT NULL,
  blob_hash TEXT NOT NULL,
  language TEXT NOT NULL,
  local_alias TEXT NOT NULL,
  target_module TEXT NOT NULL,
  imported_symbol TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL,
  is_default INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (project_id, blob_hash, local_alias, target_module, imported_symbol)
);
CREATE INDEX IF NOT EXISTS idx_imports_blob ON imports(project_id, blob_hash);
CREATE INDEX IF NOT EXISTS idx_imports_alias ON imports(project_id, local_alias);

CREATE TABLE IF NOT EXISTS symbol_ranges (
  project_id INTEGER NOT NULL,
  symbol_id BIGINT NOT NULL,
  blob_hash TEXT NOT NULL,
  start_byte INTEGER NOT NULL,
  end_byte INTEGER NOT NULL,
  start_line INTEGER NOT NULL DEFAULT 0,
  end_line INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (symbol_id, blob_hash)
);
CREATE INDEX IF NOT EXISTS idx_symbol_ranges_blob ON symbol_ranges(project_id, blob_hash);

CREATE TABLE IF NOT EXISTS raw_calls (
  project_id INTEGER NOT NULL,
  caller_body_hash TEXT NOT NULL,
  language TEXT NOT NULL,
  raw_text TEXT NOT NULL,
  qualifier TEXT NOT NULL DEFAULT '',
  callee_name TEXT NOT NULL,
  site_offset INTEGER NOT NULL DEFAULT 0,
  confidence REAL NOT NULL DEFAULT 1.0,
  PRIMARY KEY (project_id, caller_body_hash, site_offset, callee_name)
);
CREATE INDEX IF NOT EXISTS idx_raw_calls_caller ON raw_calls(project_id, caller_body_hash);
CREATE INDEX IF NOT EXISTS idx_raw_calls_name ON raw_calls(project_id, callee_name);

CREATE TABLE IF NOT EXISTS token_spans (
  project_id INTEGER NOT NULL,
  body_hash TEXT NOT NULL,
  start_byte INTEGER NOT NULL,
  end_byte INTEGER NOT NULL,
  token_class TEXT NOT NULL,
  line INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (project_id, body_hash, start_byte)
);

CREATE TABLE IF NOT EXISTS region_spans (
  project_id INTEGER NOT NULL,
  body_hash TEXT NOT NULL,
  region_key TEXT NOT NULL,
  parent_region_key TEXT,
  kind TEXT NOT NULL,
  start_byte INTEGER NOT NULL,
  end_byte INTEGER NOT NULL,
  nesting INTEGER NOT NULL DEFAULT 0,
  decision_kind TEXT,
  PRIMARY KEY (project_id, body_hash, region_key)
);

CREATE TABLE IF NOT EXISTS field_uses (
  project_id INTEGER NOT NULL,
  package_id BIGINT NOT NULL,
  type_object_path TEXT NOT NULL,
  method_body_hash TEXT NOT NULL,
  field_qname TEXT NOT NULL,
  access TEXT NOT NULL,
  PRIMARY KEY (project_id, method_body_hash, field_qname, access)
);
CREATE INDEX IF NOT EXISTS idx_field_uses_type ON field_uses(project_id, package_id, type_object_path);

CREATE TABLE IF NOT EXISTS local_symbol_metrics (
  project_id INTEGER NOT NULL,
  body_hash TEXT NOT NULL,
  cyclomatic INTEGER NOT NULL DEFAULT 0,
  cognitive INTEGER NOT NULL DEFAULT 0,
  nesting INTEGER NOT NULL DEFAULT 0,
  essential INTEGER NOT NULL DEFAULT 0,
  halstead_volume REAL NOT NULL DEFAULT 0,
  halstead_difficulty REAL NOT NULL DEFAULT 0,
  loc_physical INTEGER NOT NULL DEFAULT 0,
  lines_effective INTEGER NOT NULL DEFAULT 0,
  side_effect_score REAL NOT NULL DEFAULT 0,
  goroutine_count INTEGER NOT NULL DEFAULT 0,
  defer_count INTEGER NOT NULL DEFAULT 0,
  error_check_ratio REAL NOT NULL DEFAULT 0,
  PRIMARY KEY (project_id, body_hash)
);

CREATE TABLE IF NOT EXISTS calls_resolved (
  project_id INTEGER NOT NULL,
  caller_id BIGINT NOT NULL,
  callee_id BIGINT NOT NULL,
  site_offset INTEGER NOT NULL DEFAULT 0,
  from_ord INTEGER,
  to_ord INTEGER,
  confidence REAL NOT NULL DEFAULT 1.0,
  resolver TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (caller_id, callee_id, site_offset)
);
CREATE INDEX IF NOT EXISTS idx_calls_resolved_project ON calls_resolved(project_id);
CREATE INDEX IF NOT EXISTS idx_calls_resolved_callee ON calls_resolved(callee_id);
CREATE INDEX IF NOT EXISTS idx_calls_resolved_caller ON calls_resolved(caller_id);

CREATE TABLE IF NOT EXISTS cohesion (
  project_id INTEGER NOT NULL,
  package_id INTEGER NOT NULL,
  type_object_path TEXT NOT NULL,
  type_symbol_id BIGINT,
  lcom4 INTEGER NOT NULL DEFAULT 0,
  method_count INTEGER NOT NULL DEFAULT 0,
  field_count INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (project_id, package_id, type_object_path)
);
CREATE INDEX IF NOT EXISTS idx_cohesion_project ON cohesion(project_id);
)SQL";

// Many tables here draw ids from the one seq_generic_ids, so ids within a table have gaps. UNIQUE
// treats NULLs as different, so a project can hold several temporal_changes rows without a git_sha
// but just one per real sha. Interval tables have valid_from_ord in their key and allow a NULL
// valid_to_ord: in one lineage a file origin can have rows starting at 3 and at 8, but not two
// starting at 3. The ord values are counted per lineage, as the key (lineage_id, ord) of
// temporal_lineage_ticks shows, so compare them just within one lineage.
const char* const kHistoryBatch = R"SQL(
CREATE TABLE IF NOT EXISTS temporal_changes (
  id BIGINT PRIMARY KEY DEFAULT nextval('seq_generic_ids'),
  project_id INTEGER NOT NULL,
  source TEXT NOT NULL,
  git_sha TEXT,
  actor_name TEXT,
  actor_email TEXT,
  authored_at INTEGER,
  committed_at INTEGER,
  subject TEXT,
  body TEXT,
  topo_depth INTEGER NOT NULL DEFAULT 0,
  imported_at INTEGER NOT NULL DEFAULT )SQL" TAVRO_SQL_NOW R"SQL(,
  UNIQUE (project_id, git_sha)
);
CREATE INDEX IF NOT EXISTS idx_temporal_changes_project ON temporal_changes(project_id);
CREATE INDEX IF NOT EXISTS idx_temporal_changes_committed ON temporal_changes(committed_at);
CREATE INDEX IF NOT EXISTS idx_temporal_changes_source ON temporal_changes(source);

CREATE TABLE IF NOT EXISTS temporal_change_parents (
  project_id INTEGER NOT NULL,
  change_id INTEGER NOT NULL,
  parent_change_id INTEGER,
  parent_sha TEXT NOT NULL,
  ordinal INTEGER NOT NULL,
  PRIMARY KEY (change_id, ordinal)
);
CREATE INDEX IF NOT EXISTS idx_temporal_change_parents_parent_sha ON temporal_change_parents(parent_sha);
CREATE INDEX IF NOT EXISTS idx_temporal_change_parents_parent_id ON temporal_change_parents(parent_change_id);

CREATE TABLE IF NOT EXISTS temporal_lineages (
  id BIGINT PRIMARY KEY DEFAULT nextval('seq_generic_ids'),
  project_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  created_at INTEGER NOT NULL DEFAULT )SQL" TAVRO_SQL_NOW R"SQL(,
  UNIQUE (project_id, name)
);

CREATE TABLE IF NOT EXISTS temporal_lineage_ticks (
  project_id INTEGER NOT NULL,
  lineage_id INTEGER NOT NULL,
  ord INTEGER NOT NULL,
  change_id INTEGER NOT NULL,
  git_sha TEXT,
  PRIMARY KEY (lineage_id, ord),
  UNIQUE (lineage_id, change_id)
);
CREATE INDEX IF NOT EXISTS idx_temporal_lineage_ticks_change ON temporal_lineage_ticks(change_id);

CREATE TABLE IF NOT EXISTS temporal_file_changes (
  id BIGINT PRIMARY KEY DEFAULT nextval('seq_generic_ids'),
  project_id INTEGER NOT NULL,
  change_id INTEGER NOT NULL,
  path TEXT NOT NULL,
  old_path TEXT,
  status TEXT NOT NULL,
  additions INTEGER NOT NULL DEFAULT 0,
  deletions INTEGER NOT NULL DEFAULT 0,
  UNIQUE (change_id, path, old_path, status)
);
CREATE INDEX IF NOT EXISTS idx_temporal_file_changes_path ON temporal_file_changes(path);
CREATE INDEX IF NOT EXISTS idx_temporal_file_changes_change ON temporal_file_changes(change_id);

CREATE TABLE IF NOT EXISTS temporal_hunk_changes (
  id BIGINT PRIMARY KEY DEFAULT nextval('seq_generic_ids'),
  project_id INTEGER NOT NULL,
  change_id INTEGER NOT NULL,
  path TEXT NOT NULL,
  old_start INTEGER NOT NULL,
  old_lines INTEGER NOT NULL,
  new_start INTEGER NOT NULL,
  new_lines INTEGER NOT NULL,
  patch_hash TEXT NOT NULL,
  UNIQUE (change_id, path, old_start, new_start, patch_hash)
);
CREATE INDEX IF NOT EXISTS idx_temporal_hunk_changes_path ON temporal_hunk_changes(path);
CREATE INDEX IF NOT EXISTS idx_temporal_hunk_changes_change ON temporal_hunk_changes(change_id);

CREATE TABLE IF NOT EXISTS temporal_graph_entities (
  id BIGINT PRIMARY KEY DEFAULT nextval('seq_generic_ids'),
  project_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  stable_key TEXT NOT NULL,
  label TEXT,
  UNIQUE (project_id, stable_key)
);
CREATE INDEX IF NOT EXISTS idx_temporal_graph_entities_kind ON temporal_graph_entities(kind);

CREATE TABLE IF NOT EXISTS temporal_graph_facts (
  id BIGINT PRIMARY KEY DEFAULT nextval('seq_generic_ids'),
  project_id INTEGER NOT NULL,
  fact_type TEXT NOT NULL,
  subject_entity_id INTEGER NOT NULL,
  object_entity_id INTEGER,
  fact_key TEXT NOT NULL,
  UNIQUE (project_id, fact_key)
);
CREATE INDEX IF NOT EXISTS idx_temporal_graph_facts_subject ON temporal_graph_facts(subject_entity_id, fact_type);
CREATE INDEX IF NOT EXISTS idx_temporal_graph_facts_object ON temporal_graph_facts(object_entity_id, fact_type);

CREATE TABLE IF NOT EXISTS temporal_fact_intervals (
  project_id INTEGER NOT NULL,
  lineage_id INTEGER NOT NULL,
  fact_id INTEGER NOT NULL,
  valid_from_ord INTEGER NOT NULL,
  valid_to_ord INTEGER,
  properties_json TEXT,
  confidence REAL NOT NULL DEFAULT 1.0,
  asserted_by_change INTEGER,
  retracted_by_change INTEGER,
  PRIMARY KEY (lineage_id, fact_id, valid_from_ord)
);
CREATE INDEX IF NOT EXISTS idx_temporal_fact_intervals_asof ON temporal_fact_intervals(lineage_id, valid_from_ord, valid_to_ord);
CREATE INDEX IF NOT EXISTS idx_temporal_fact_intervals_fact ON temporal_fact_intervals(fact_id, lineage_id);

CREATE TABLE IF NOT EXISTS temporal_fact_current (
  project_id INTEGER NOT NULL,
  lineage_id INTEGER NOT NULL,
  fact_id INTEGER NOT NULL,
  fact_type TEXT NOT NULL,
  scope_key TEXT NOT NULL,
  properties_json TEXT,
  confidence REAL NOT NULL DEFAULT 1.0,
  valid_from_ord INTEGER NOT NULL,
  asserted_by_change INTEGER,
  PRIMARY KEY (lineage_id, fact_id)
);
CREATE INDEX IF NOT EXISTS idx_temporal_fact_current_scope ON temporal_fact_current(lineage_id, scope_key);

CREATE TABLE IF NOT EXISTS temporal_materializations (
  lineage_id INTEGER PRIMARY KEY,
  project_id INTEGER NOT NULL,
  schema_version INTEGER NOT NULL,
  root TEXT,
  ref TEXT,
  last_ord INTEGER NOT NULL DEFAULT -1,
  last_change_id INTEGER,
  updated_at INTEGER NOT NULL DEFAULT )SQL" TAVRO_SQL_NOW R"SQL(,
  stats_json TEXT
);

CREATE TABLE IF NOT EXISTS temporal_file_state (
  project_id INTEGER NOT NULL,
  lineage_id INTEGER NOT NULL,
  origin_entity_id INTEGER NOT NULL,
  path TEXT NOT NULL,
  content_hash TEXT,
  active INTEGER NOT NULL DEFAULT 1,
  first_seen_ord INTEGER NOT NULL,
  last_seen_ord INTEGER NOT NULL,
  PRIMARY KEY (lineage_id, origin_entity_id)
);
CREATE INDEX IF NOT EXISTS idx_temporal_file_state_path ON temporal_file_state(lineage_id, path, active);

CREATE TABLE IF NOT EXISTS temporal_symbol_state (
  project_id INTEGER NOT NULL,
  lineage_id INTEGER NOT NULL,
  origin_entity_id INTEGER NOT NULL,
  semantic_key TEXT NOT NULL,
  scope_key TEXT NOT NULL,
  kind TEXT NOT NULL,
  package_path TEXT NOT NULL,
  object_path TEXT NOT NULL,
  name TEXT NOT NULL,
  qname TEXT NOT NULL,
  receiver_type TEXT,
  signature_structured TEXT,
  body_hash TEXT,
  token_hash TEXT,
  file_path TEXT,
  def_start INTEGER NOT NULL DEFAULT 0,
  def_end INTEGER NOT NULL DEFAULT 0,
  active INTEGER NOT NULL DEFAULT 1,
  first_seen_ord INTEGER NOT NULL,
  last_seen_ord INTEGER NOT NULL,
  PRIMARY KEY (lineage_id, origin_entity_id)
);
CREATE INDEX IF NOT EXISTS idx_temporal_symbol_state_semantic ON temporal_symbol_state(lineage_id, semantic_key, active);
CREATE INDEX IF NOT EXISTS idx_temporal_symbol_state_scope ON temporal_symbol_state(lineage_id, scope_key, active);
CREATE INDEX IF NOT EXISTS idx_temporal_symbol_state_file ON temporal_symbol_state(lineage_id, file_path, active);

CREATE TABLE IF NOT EXISTS temporal_entity_transitions (
  id BIGINT PRIMARY KEY DEFAULT nextval('seq_generic_ids'),
  project_id INTEGER NOT NULL,
  lineage_id INTEGER NOT NULL,
  entity_id INTEGER NOT NULL,
  change_id INTEGER NOT NULL,
  ord INTEGER NOT NULL,
  transition_type TEXT NOT NULL,
  old_key TEXT,
  new_key TEXT,
  old_label TEXT,
  new_label TEXT,
  confidence REAL NOT NULL DEFAULT 1.0,
  evidence_json TEXT,
  UNIQUE (lineage_id, entity_id, change_id, transition_type, old_key, new_key)
);
CREATE INDEX IF NOT EXISTS idx_temporal_entity_transitions_entity ON temporal_entity_transitions(entity_id, ord);
CREATE INDEX IF NOT EXISTS idx_temporal_entity_transitions_lineage ON temporal_entity_transitions(lineage_id, ord);

CREATE TABLE IF NOT EXISTS temporal_decision_traces (
  id BIGINT PRIMARY KEY DEFAULT nextval('seq_generic_ids'),
  project_id INTEGER NOT NULL,
  change_id INTEGER NOT NULL,
  actor TEXT,
  intent TEXT,
  evidence_json TEXT,
  risk TEXT,
  outcome TEXT,
  created_at INTEGER NOT NULL DEFAULT )SQL" TAVRO_SQL_NOW R"SQL(
);
CREATE INDEX IF NOT EXISTS idx_temporal_decision_traces_change ON temporal_decision_traces(change_id);

CREATE TABLE IF NOT EXISTS temporal_file_intervals (
  project_id INTEGER NOT NULL,
  lineage_id INTEGER NOT NULL,
  file_origin_id BIGINT NOT NULL,
  valid_from_ord INTEGER NOT NULL,
  valid_to_ord INTEGER,
  rel_path TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  PRIMARY KEY (lineage_id, file_origin_id, valid_from_ord)
);
CREATE INDEX IF NOT EXISTS idx_tfi_lineage_path ON temporal_file_intervals(lineage_id, rel_path, valid_from_ord);
CREATE INDEX IF NOT EXISTS idx_tfi_open ON temporal_file_intervals(lineage_id, valid_to_ord);
CREATE INDEX IF NOT EXISTS idx_tfi_open_file ON temporal_file_intervals(lineage_id, file_origin_id, valid_to_ord);

CREATE TABLE IF NOT EXISTS temporal_parse_units (
  id BIGINT PRIMARY KEY DEFAULT nextval('seq_generic_ids'),
  project_id INTEGER NOT NULL,
  language TEXT NOT NULL,
  unit_key TEXT NOT NULL,
  unit_hash TEXT NOT NULL,
  parser_version TEXT NOT NULL,
  created_at INTEGER NOT NULL DEFAULT )SQL" TAVRO_SQL_NOW R"SQL(,
  status TEXT NOT NULL DEFAULT 'pending',
  stats_json TEXT,
  UNIQUE (project_id, language, unit_key, unit_hash, parser_version)
);
CREATE INDEX IF NOT EXISTS idx_tpu_project_lang ON temporal_parse_units(project_id, language, unit_key);
CREATE INDEX IF NOT EXISTS idx_tpu_hash ON temporal_parse_units(project_id, unit_hash);

CREATE TABLE IF NOT EXISTS temporal_parse_unit_files (
  parse_unit_id INTEGER NOT NULL,
  project_id INTEGER NOT NULL,
  rel_path TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT 'source',
  PRIMARY KEY (parse_unit_id, rel_path)
);
CREATE INDEX IF NOT EXISTS idx_tpuf_path ON temporal_parse_unit_files(project_id, rel_path);

CREATE TABLE IF NOT EXISTS temporal_parse_unit_intervals (
  project_id INTEGER NOT NULL,
  lineage_id INTEGER NOT NULL,
  language TEXT NOT NULL,
  unit_key TEXT NOT NULL,
  parse_unit_id INTEGER NOT NULL,
  valid_from_ord INTEGER NOT NULL,
  valid_to_ord INTEGER,
  PRIMARY KEY (lineage_id, language, unit_key, valid_from_ord)
);
CREATE INDEX IF NOT EXISTS idx_tpui_open ON temporal_parse_unit_intervals(lineage_id, language, unit_key, valid_to_ord);
CREATE INDEX IF NOT EXISTS idx_tpui_parse_unit ON temporal_parse_unit_intervals(parse_unit_id, lineage_id);

CREATE TABLE IF NOT EXISTS temporal_symbol_intervals (
  project_id INTEGER NOT NULL,
  lineage_id INTEGER NOT NULL,
  symbol_origin_id BIGINT NOT NULL,
  valid_from_ord INTEGER NOT NULL,
  valid_to_ord INTEGER,
  symbol_id BIGINT NOT NULL,
  file_origin_id BIGINT NOT NULL,
  qname TEXT NOT NULL,
  cyclomatic INTEGER,
  cognitive INTEGER,
  nesting INTEGER,
  halstead_volume REAL,
  loc_physical INTEGER,
  fan_in REAL,
  fan_out REAL,
  call_graph_algorithm TEXT,
  call_graph_complete INTEGER NOT NULL DEFAULT 0,
  churn REAL,
  side_effect_score REAL,
  ambiguity_score REAL,
  body_hash TEXT,
  PRIMARY KEY (lineage_id, symbol_origin_id, valid_from_ord)
);
CREATE INDEX IF NOT EXISTS idx_tsi_qname ON temporal_symbol_intervals(lineage_id, qname, valid_from_ord);
CREATE INDEX IF NOT EXISTS idx_tsi_open ON temporal_symbol_intervals(lineage_id, valid_to_ord);
CREATE INDEX IF NOT EXISTS idx_tsi_open_file ON temporal_symbol_intervals(lineage_id, file_origin_id, valid_to_ord);

CREATE TABLE IF NOT EXISTS temporal_quality_runs (
  id BIGINT PRIMARY KEY DEFAULT nextval('seq_generic_ids'),
  project_id INTEGER NOT NULL,
  lineage_id INTEGER NOT NULL,
  quality_schema_version INTEGER NOT NULL,
  parser_version TEXT NOT NULL,
  source TEXT NOT NULL,
  created_at INTEGER NOT NULL DEFAULT )SQL" TAVRO_SQL_NOW R"SQL(,
  stats_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_tqr_project_lineage ON temporal_quality_runs(project_id, lineage_id, quality_schema_version);
)SQL";

// There is no primary key, so the table itself does not stop a second row for the same symbol and
// kind; the writer has to close or remove the old one. Rows with a NULL to_ord are the current
// ones that count_symbol_vectors counts, and the index covers to_ord after project and kind.
// project_id may be NULL, which is why the removal of project rows compares with IS DISTINCT FROM.
// delete_project_scoped_rows names this table directly, so renaming it means changing that method
// and kCountSymbolVectors too.
const char* const kVectorBatch = R"SQL(
CREATE TABLE IF NOT EXISTS vec_symbol_embeddings (
  symbol_id BIGINT,
  project_id BIGINT,
  kind VARCHAR NOT NULL,
  text_hash VARCHAR NOT NULL DEFAULT '',
  from_ord BIGINT,
  to_ord BIGINT,
  embedding BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_vse_head ON vec_symbol_embeddings(project_id, kind, to_ord);
)SQL";

// Rows are keyed by repo_id and not by project_id, so clearing or deleting a project leaves them
// in place. The content hash is part of the key: a changed file gets a new row beside the old one,
// and going back to earlier content finds the earlier row again. The path is part of it too, so
// the same content at two paths takes two rows.
const char* const kParseCacheBatch = R"SQL(
CREATE TABLE IF NOT EXISTS parse_cache (
  repo_id TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  facts BLOB NOT NULL,
  created_at INTEGER NOT NULL DEFAULT )SQL" TAVRO_SQL_NOW R"SQL(,
  PRIMARY KEY (repo_id, rel_path, content_hash)
);
)SQL";


}  // namespace tavro::store::schema_sql
