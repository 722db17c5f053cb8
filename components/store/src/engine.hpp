#pragma once
// The store's own sources name the engine helpers by this short path.
#include "tavro/store/engine.hpp"
