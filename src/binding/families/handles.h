// The Python classes of the handle table and the tower.
#pragma once

#include <string_view>

#include "binding/class.h"
#include "shared/handles/handle_table.h"
#include "shared/handles/tower.h"

namespace qz::py {

struct HandleTableClass : Class<HandleTableClass, HandleTable> {
  static constexpr std::string_view kName = "HandleTable";
  static ClassRecord record;
};

struct TowerClass : Class<TowerClass, Tower> {
  static constexpr std::string_view kName = "Tower";
  static ClassRecord record;
};

}  // namespace qz::py
