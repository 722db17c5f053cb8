#pragma once
// The store answers a second open of its file in one process as busy, so the
// library's operations in this process take turns from open to close.

#include <mutex>

namespace tavro::app {

std::mutex& store_mutex();

}  // namespace tavro::app
