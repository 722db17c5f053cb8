#pragma once
// `tavro setup`: writes the per-project `.tavro/config.toml` template when it
// does not exist yet, and says what to do next.

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/base/json.hpp"
#include "tavro/cli/commands.hpp"

namespace tavro::cli::setup {

// The template, byte for byte (256 bytes).
extern const std::string_view kConfigTemplate;

struct SetupData {
  std::string config_path;
  bool created = false;
  std::string state_scope;
  std::string state_note;
  std::vector<std::string> next_steps;
};

void write_json(json::Writer& writer, const SetupData& data);

// `config_dir` is the project's `.tavro` folder; output goes to `out`.
Expected<void, CommandError> run_with_format_writer(const std::filesystem::path& config_dir, bool json,
                                                    std::ostream& out);

}  // namespace tavro::cli::setup
