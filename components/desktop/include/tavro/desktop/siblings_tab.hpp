#pragma once
// The Siblings tab: the groups of functions similar to the selected symbol,
// narrowed by kind with pills and by similarity with a slider; a member's
// row leads to that function on its own Siblings tab.

#include <QColor>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavro/app/data.hpp"
#include "tavro/design/theme.hpp"
#include "tavro/ui/element.hpp"

namespace tavro::desktop {

struct DataAccess;
class Dashboard;

namespace siblings_tab {

// The slider's track as last painted, shared by the copies of the state
// with the track's press handler and the drag listeners; `held` is set by
// a press on the track and cleared by the next release.
struct SliderCells {
  float left = 0;
  float width = 1;
  bool held = false;
};

struct SiblingsTabState {
  std::optional<std::string> kind_filter;  // a cluster label; none shows every kind
  std::optional<std::string> symbol;
  // None while no symbol is loaded or when the query failed.
  std::shared_ptr<const std::vector<app::SiblingCluster>> clusters;
  std::shared_ptr<SliderCells> slider = std::make_shared<SliderCells>();
  std::shared_ptr<ui::ScrollHandle> scroll = std::make_shared<ui::ScrollHandle>();
  float threshold = 0.5f;

  static SiblingsTabState empty() { return {}; }
};

// A failed query leaves `clusters` empty and is not reported: the tab then
// shows its hint, and the next show asks again.
SiblingsTabState build_state_for(const DataAccess& data, std::int64_t project_id, const std::string& qualified_name);

// The threshold a press or drag at window x sets on the track.
float slider_value(const SliderCells& track, float x);
// Each label once, in the clusters' order.
std::vector<std::string> kind_labels(const std::vector<app::SiblingCluster>& clusters);
// The clusters shown at `threshold` (inclusive) with the kind filter.
std::vector<const app::SiblingCluster*> visible_clusters(const std::vector<app::SiblingCluster>& clusters,
                                                         const std::optional<std::string>& kind_filter,
                                                         float threshold);
// The element id part of a pill: " " and "-" become "_", ASCII lower-cased.
std::string pill_slug(const std::string& label);
// The score dot's colour of a member.
QColor score_color(float score, const design::Theme& theme);

ui::El render_siblings_tab(const SiblingsTabState& state, const design::Theme& theme, std::weak_ptr<Dashboard> self);
ui::El render_loaded(const SiblingsTabState& state, const std::vector<app::SiblingCluster>& clusters,
                     const design::Theme& theme, std::weak_ptr<Dashboard> self);
ui::El render_filter_pills(const SiblingsTabState& state, const std::vector<app::SiblingCluster>& clusters,
                           const design::Theme& theme, std::weak_ptr<Dashboard> self);
ui::El render_threshold_slider(const SiblingsTabState& state, const design::Theme& theme,
                               std::weak_ptr<Dashboard> self);
ui::El member_row(const SiblingsTabState& state, const app::SiblingMember& member, std::size_t cluster,
                  std::size_t index, const design::Theme& theme, std::weak_ptr<Dashboard> self);

}  // namespace siblings_tab
}  // namespace tavro::desktop
