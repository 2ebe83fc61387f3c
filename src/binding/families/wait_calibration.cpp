// The wait calibration has no Python face: the module only installs it as
// the source of measured wait plans, when the module's code is loaded. That
// stores one pointer; the calibration thread starts at the first park of a
// blocking call, and never when QUENZAL_WAIT_CALIBRATION is "off".
#include "shared/waits/calibration.h"

namespace {

[[maybe_unused]] const bool kInstalled = (qz::install_process_wait_calibration(), true);

}  // namespace
