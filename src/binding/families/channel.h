// The Python class of the channel.
#pragma once

#include <string_view>

#include "binding/class.h"
#include "shared/channel/channel.h"

namespace qz::py {

struct ChannelClass : Class<ChannelClass, Channel> {
  static constexpr std::string_view kName = "Channel";
  static ClassRecord record;
};

}  // namespace qz::py
