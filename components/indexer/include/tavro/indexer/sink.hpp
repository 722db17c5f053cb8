#pragma once
// The callback interface the native indexer reports its notifications to.

#include "tavro/protocol/notifications.hpp"

namespace tavro::indexer {

// Receives every notification by value, in this order per source: package
// (new paths only), file (new paths only), then per symbol: symbol, its
// non-empty regions, its idiom events, its body, its calls. Callbacks cannot
// fail. Packages, files and regions are dropped unless a sink overrides them.
class IndexSink {
 public:
  virtual ~IndexSink() = default;

  virtual void on_package(protocol::PackageNotification) {}
  virtual void on_file(protocol::FileNotification) {}
  virtual void on_symbol(protocol::SymbolNotification notification) = 0;
  virtual void on_region(protocol::RegionNotification) {}
  virtual void on_idiom_event(protocol::IdiomEventNotification notification) = 0;
  virtual void on_symbol_body(protocol::SymbolBodyNotification notification) = 0;
  virtual void on_call(protocol::CallNotification notification) = 0;
};

}  // namespace tavro::indexer
